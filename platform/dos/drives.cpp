// Drive kinds and what every drive shares.
#include "platform/dos/drive.h"

#include "platform/host.h"

namespace dos {

Error Drive::Ready() { return inserted_ ? 0 : 152; }

void Drive::SetInserted(bool inserted) {
  inserted_ = inserted;
  MediumChanged();
}

}  // namespace dos
