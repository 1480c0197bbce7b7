#pragma once

namespace tovel::provider {

// Makes this process undumpable for the rest of its life: no core file, and no other
// user's debugger, sees the device key. The key's freed pages may still hold it after
// its tunnel has ended, so this is never undone. False when the kernel refused.
bool keepOutOfCoreDumps();

}  // namespace tovel::provider
