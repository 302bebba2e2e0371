// Text of the oldest pending OpenSSL error of this thread (taken off the
// queue). OpenSSL is never linked: until common/ssl_lib has bound the
// libraries, the result is "".
#pragma once

#include <string>

std::string LastSslErrorText();
