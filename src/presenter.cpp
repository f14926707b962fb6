#include "presenter.h"

namespace quab2gpu {

// Headless until the presenter lands: no device, no window.
void StartPresenter() {}

}  // namespace quab2gpu
