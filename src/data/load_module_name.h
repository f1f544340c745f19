// Zembra::LoadModule::Name: the modules that a directory holds.
#pragma once

#include <string>
#include <vector>

namespace Zembra::LoadModule::Name {

// The names of the module files in `directory` (entries longer than the
// suffix that end in Zembra::LoadModule::Utils::kModuleSuffix, without it),
// in directory order.  A missing directory gives none; one that cannot be
// opened or read throws IO::DirectoryOpenError / IO::DirectoryReadError
// (path, error).
std::vector<std::string> get_module_names_from_directory(const std::string& directory);

}  // namespace Zembra::LoadModule::Name
