// The presenter: device, queue, window, swap chain and the placeholder picture.
#pragma once

namespace quab2gpu {

// Called once by StartGpu.
void StartPresenter();

}  // namespace quab2gpu
