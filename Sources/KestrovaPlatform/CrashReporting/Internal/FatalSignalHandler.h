// Handlers for fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP) that write one small marker file
// with the signal, the time and the scope's tags, then let the signal take its default course. Everything the
// handler touches is prepared in advance, so it only calls async-signal-safe functions. One owner per process.
#pragma once

#include <string>

namespace kestrova::crashreporting {

// False when the marker path is too long or handlers are already installed.
bool installFatalSignalHandlers(const std::string& markerPath);
// Puts back the handlers that were there before.
void uninstallFatalSignalHandlers();
// The tags (a JSON object's text) a marker will carry; an object too large for the buffer is written as {}.
void setFatalSignalScope(const std::string& tagsJSON);
// Writes the tags text to `fd` exactly as the handler writes it into a marker ({} when none). Uses the handler's
// own buffer: never call it while a handler may run, nor from two threads at once.
void writeFatalSignalScope(int fd);
// "SIGSEGV" and so on; "SIG<number>" for others.
std::string signalName(int signal);

} // namespace kestrova::crashreporting
