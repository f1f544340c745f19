// Zembra::Services::Enabled: whether the administrator has a service
// switched on, and the service monitor's disable markers (files whose
// presence switches a service off).  Every call reads its files afresh.
//
// Enabled state: 1 on, 0 off, -1 undetermined (callers count -1 as on).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "servertype/any_all_matcher.h"

namespace Zembra::Services::Enabled {

// The mail-access server's configuration and protocol list.
inline std::string DOVECOT_CONF_FILE = "/etc/dovecot/dovecot.conf";
inline std::string PROTOCOLS_FILE = "/var/zembra/dovecot/protocols";
inline constexpr const char* kDefaultProtocols = "imap pop3";
// Flag files of the grey-listing and brute-force services: on while present.
inline std::string GREYLIST_ENABLED_FILE = "/var/zembra/greylist/enabled";
inline std::string KORV_ENABLED_FILE = "/var/zembra/korv/enabled";

// The disable markers of a service without a list of its own: the first,
// which the restart library and the service manager also test, and a
// second one.  Both lie directly in the panel's configuration directory.
inline constexpr const char* DISABLE_MARKER_DIR = "/etc/zembra/";
inline constexpr const char* FIRST_MARKER_SUFFIX = ".disabled";
inline constexpr const char* SECOND_MARKER_SUFFIX = ".blocked";
std::string first_marker(const std::string& name);
std::string second_marker(const std::string& name);
// The configuration key that switches the mailing-list service off while
// it holds a true value.
inline constexpr const char* MAILMAN_OFF_KEY = "disable_mailman";

// A service is known by its name in lower case, however the caller typed it
// (here and in the marker functions below).  An empty name is no service: -1.
int is_enabled(const std::string& service);
bool are_enabled(const Validate::AnyAllMatcher::Spec& spec);
int is_provided(const std::string& service);
bool are_provided(const Validate::AnyAllMatcher::Spec& spec);

// 1 when already off or without markers, else whether the first marker was
// created; 0, and nothing written, when that marker does not decide the
// service (its state comes from another rule, or the marker is not one that
// the service's marker rule tests); nothing for a missing name or list.
std::optional<int> touch_disable_file(const std::string& service);
// 1 when no marker still switches the service off after the plain files
// were removed (a symbolic link to an existing file or a directory does; a
// dangling link does not), 0 otherwise; nothing for a missing name or list.
std::optional<int> remove_disable_files(const std::string& service);
bool service_has_files(const std::string& service);
std::vector<std::string> get_files_for_service(const std::string& service);
std::map<std::string, int> get_dovecot_enabled_protocols();
int _check_for_disabled_file(const std::string& service);

}  // namespace Zembra::Services::Enabled
