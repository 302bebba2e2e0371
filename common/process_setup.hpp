// Start-up steps of the GTK programs (the dialog tool and the desktop shell),
// taken before any library is loaded: descriptors 0 to 2 made valid and the
// floating-point traps masked. Called once from a program's main body, before
// any thread exists.
#pragma once

// A closed 0, 1 or 2 would be taken by the next open: the X connection or a
// file would then receive what is meant for standard output. Each closed one
// is opened on /dev/null.
void FillStandardDescriptors();

// Masks all six floating-point exceptions of the x87 and the SSE unit, so
// that arithmetic inside graphics and web libraries never traps.
void MaskFloatingPointTraps();
