// Zembra::SvcBounce::OutputAdapter: the output objects of a run as the
// service object uses them: plain text on standard output for a terminal,
// or HTML fragments for the web interface.
#pragma once

#include <cstdio>
#include <memory>

#include "servicemanager/output_object.h"

namespace Zembra::SvcBounce {

std::shared_ptr<ServiceManager::OutputObject> make_terminal_output(std::FILE* to = stdout);
std::shared_ptr<ServiceManager::OutputObject> make_html_output(std::FILE* to = stdout);

}  // namespace Zembra::SvcBounce
