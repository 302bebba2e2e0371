// The cleaner of agent output captured from a terminal, before the bridge
// poll hands it to the page. Stateless; never throws.
#pragma once

#include <string>
#include <string_view>

// Terminal control sequences, stray control bytes and spinner runs removed.
std::string CleanChunk(std::string_view text);
