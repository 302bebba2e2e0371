// Text of the oldest pending OpenSSL error of this thread. OpenSSL is never
// linked: when libcrypto has not been loaded by the process, the result is "".
#pragma once

#include <string>

std::string LastSslErrorText();
