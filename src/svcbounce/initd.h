// Zembra::SvcBounce::Initd: the init directory and the program search path
// of the restart library.
#pragma once

#include <string>

namespace Zembra::SvcBounce::Initd {

// The init directory.
extern std::string INIT_D_DIR;

// 1 when the init directory holds an executable regular file under the
// service's exact name, else 0.  Throws the name-validation exception for a
// name that is not a single file-name component.
int has_service_via_initd(const std::string& service);

}  // namespace Zembra::SvcBounce::Initd

namespace Zembra::SvcBounce {

// Sets PATH to those of the fixed program directories that exist.
void setuppath();

}  // namespace Zembra::SvcBounce
