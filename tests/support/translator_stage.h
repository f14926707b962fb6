// A translator of one stage writing into its own result, for tests that call the emitters
// directly. Lines are appended without indent unless a test sets one.
#pragma once

#include "translator/shader_translator.h"

namespace movratest {

constexpr bool kVertexStage = false;
constexpr bool kPixelStage = true;

struct Stage {
  explicit Stage(bool pixel) {
    translator.pixel = pixel ? 1 : 0;
    translator.output = &output;
    translator.indent = 0;
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  quab2gpu::TranslatedShader output;
  quab2gpu::ShaderTranslator translator;
};

}  // namespace movratest
