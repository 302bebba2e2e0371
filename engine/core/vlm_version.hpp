// The engine's one version: its version answer, the start line of the serve
// mode and the service's ping and status replies all give this text.
#pragma once

inline constexpr char kEngineVersion[] = "1.4.0";
