// Tests write /etc, /var and /run at their real paths, so they only run
// inside the throwaway root made by tests/sandbox/sandbox.  The harness
// writes a random token to /run/zembra-sandbox inside the root and passes
// the same token in ZEMBRA_SANDBOX.
#pragma once

namespace Zembra::Test {

inline constexpr const char* kSandboxMarker = "/run/zembra-sandbox";
inline constexpr const char* kSandboxEnv = "ZEMBRA_SANDBOX";

// True when this process runs inside the throwaway root.
bool in_sandbox();
// Prints a refusal and exits with status 2 when not inside the root.
void require_sandbox(const char* program);

}  // namespace Zembra::Test
