#pragma once

#include <string>

#include <webkit/webkit.h>

namespace tovel {

// Where the anchorless TLS module lies for the executable at `executable`: in
// lib/halcyra-tovel/gio-modules beside the executable's bin directory, in the build
// tree as in an installation.
std::string anchorlessTlsModuleDirectory(const std::string& executable);

// Has the web engine's network process, which inherits this process's environment,
// load the module in `moduleDirectory` and take its backend for TLS, so that every
// certificate of the console reaches the shop's trust. Call before the first web view
// exists and before anything in this process uses TLS through GIO.
void useAnchorlessTls(const std::string& moduleDirectory);

// Mounts the module's directory, read-only, into the sandbox of the context's web
// processes: they inherit the environment that names the module, and GIO warns in each
// where it cannot find it. Once for each context, before its first web view; nothing
// while the module is not in use.
void shareAnchorlessTlsWithSandbox(WebKitWebContext* context);

// Whether GIO's TLS backend in this process is the anchorless one: the network process
// sees the same environment, so it runs the same backend.
bool anchorlessTlsInUse();

}  // namespace tovel
