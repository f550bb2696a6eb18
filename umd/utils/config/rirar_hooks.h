// Load and unload hooks of libkrel.
#ifndef UMD_UTILS_CONFIG_RIRAR_HOOKS_H
#define UMD_UTILS_CONFIG_RIRAR_HOOKS_H

namespace Rirar {
void RirarInit();    // sets logging up
void RirarUninit();  // writes out the last buffered log lines and ends logging
}  // namespace Rirar

// Greeting on the terminal, then logging set-up.
void RirarSayHello();
// Logging tear-down, then the farewell on the terminal.
void RirarSayFarewell();

#endif
