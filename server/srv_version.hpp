// The web server's versions. `vlmserver version` answers the program's own;
// peers read the protocol one: the start-up banner and the SERVER_SOFTWARE
// its PHP scripts see.
#pragma once

inline constexpr char kServerVersion[] = "1.0.0";
inline constexpr char kServerProtocolVersion[] = "0.1.0";
