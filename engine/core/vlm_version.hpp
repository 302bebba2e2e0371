// The engine's two versions: the program's, in its version answer, and the
// service protocol's, which the serve mode's start line and its ping and
// status replies give, and which clients check.
#pragma once

inline constexpr char kEngineVersion[] = "1.4.0";
inline constexpr char kServiceVersion[] = "0.2.0";
