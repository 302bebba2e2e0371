/*
 * Holds the shared state object, built on the first Dlg call.
 */
#include "dlg_state.hpp"

TDialogState& Dlg() {
  static TDialogState state;
  return state;
}
