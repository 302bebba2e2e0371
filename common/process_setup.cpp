/*
 * Repairs process state that later code takes for granted, by probing the standard descriptors and
 * rewriting the floating-point control words.
 */
#include "common/process_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

void FillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    // open takes the lowest free number, and going upward has filled the lower ones, so it
    // normally returns fd itself.
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

void MaskFloatingPointTraps() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int mxcsr = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
  // The SSE mask bits are bits 7 to 12; the x87 control word below has its six in bits 0 to 5.
  mxcsr |= 0x1F80;
  __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
  unsigned short control = 0;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  control |= 0x3F;
  __asm__ volatile("fldcw %0" : : "m"(control));
#endif
}
