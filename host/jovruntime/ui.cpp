// The stand-in's immediate-drawer base: it keeps the frame's context and coordinate space and maps
// a draw's scissor onto the render target, as a host's drawer does before it draws.
#include <algorithm>
#include <cmath>

#include "jov/jovruntime.h"

namespace jov::ui {

UIDrawContext::UIDrawContext(void* presenter, uint32_t render_target_width,
                             uint32_t render_target_height)
    : presenter_(presenter),
      render_target_width_(render_target_width),
      render_target_height_(render_target_height) {}

AppUIDrawContext::AppUIDrawContext(void* presenter, uint32_t render_target_width,
                                   uint32_t render_target_height)
    : UIDrawContext(presenter, render_target_width, render_target_height) {}

ImmediateTexture::ImmediateTexture(uint32_t width, uint32_t height) : width(width), height(height) {}
ImmediateTexture::~ImmediateTexture() = default;

ImmediateDrawer::ImmediateDrawer() = default;
ImmediateDrawer::~ImmediateDrawer() = default;

// Keeps the context's address, not a copy, so the context must outlive the frame up to End.
void ImmediateDrawer::Begin(UIDrawContext& ui_draw_context, float coordinate_space_width,
                            float coordinate_space_height) {
  ui_draw_context_ = &ui_draw_context;
  coordinate_space_width_ = coordinate_space_width;
  coordinate_space_height_ = coordinate_space_height;
}

// From here until the next Begin, ScissorToRenderTarget returns false.
void ImmediateDrawer::End() { ui_draw_context_ = nullptr; }

// Returns false when there is nothing to draw, and the outputs are then not to be used. A draw
// without a scissor gets the whole target.
bool ImmediateDrawer::ScissorToRenderTarget(const ImmediateDraw& draw, uint32_t& out_left,
                                            uint32_t& out_top, uint32_t& out_width,
                                            uint32_t& out_height) {
  if (!ui_draw_context_) return false;
  const uint32_t target_width = ui_draw_context_->render_target_width();
  const uint32_t target_height = ui_draw_context_->render_target_height();
  if (!draw.scissor) {
    out_left = 0;
    out_top = 0;
    out_width = target_width;
    out_height = target_height;
    return target_width && target_height;
  }
  // Guards the divisions below. Written as a negated comparison so that NaN is refused along with
  // zero and negative sizes.
  if (!(coordinate_space_width_ > 0.0f) || !(coordinate_space_height_ > 0.0f)) return false;
  const float scale_x = float(target_width) / coordinate_space_width_;
  const float scale_y = float(target_height) / coordinate_space_height_;
  auto clamp = [](float value, uint32_t limit) {
    // Negative values and NaN become 0, which keeps the later conversions to `uint32_t` defined.
    if (!(value > 0.0f)) return 0.0f;
    return std::min(value, float(limit));
  };
  // Left and top round down, right and bottom round up, so partly covered pixels are kept. With a
  // 1920-pixel target over a space 1280 wide the scale is 1.5: left 101 and width 101 give edges
  // 151.5 and 303, so the output is left 151, width 152.
  const float left = clamp(std::floor(draw.scissor_left * scale_x), target_width);
  const float top = clamp(std::floor(draw.scissor_top * scale_y), target_height);
  const float right =
      clamp(std::ceil((draw.scissor_left + draw.scissor_width) * scale_x), target_width);
  const float bottom =
      clamp(std::ceil((draw.scissor_top + draw.scissor_height) * scale_y), target_height);
  // An empty scissor, or one wholly off the target, ends up here: clamping moves both of its edges
  // to the same border.
  if (!(right > left) || !(bottom > top)) return false;
  out_left = uint32_t(left);
  out_top = uint32_t(top);
  out_width = uint32_t(right) - out_left;
  out_height = uint32_t(bottom) - out_top;
  return true;
}

}  // namespace jov::ui
