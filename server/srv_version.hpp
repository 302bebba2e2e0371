// The web server's one version: its version answer, its start-up banner and
// the SERVER_SOFTWARE its PHP scripts see all give this text.
#pragma once

inline constexpr char kServerVersion[] = "1.0.0";
