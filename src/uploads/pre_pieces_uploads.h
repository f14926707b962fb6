// Where a texture upload records its copies and barriers while draw pieces record.
//
// A piece's list holds only its draws: the uploads a piece thread makes go to the run's
// pre-pieces list, which executes before every piece list, so each piece samples the contents
// the guest gave it whichever piece uploaded them. The pre-pieces recorder is shared by the
// piece threads; its users hold TextureLock while they append.
#pragma once

#include "renderer/command_recorder.h"
#include "renderer/draw_pieces.h"

namespace quab2gpu {

// Drawing thread, TextureLock held for the scope's life. While it lives, the state's recorder is
// the run's pre-pieces recorder when the state records a piece and a run has one published;
// otherwise the state is left as it is. The state's own recorder is put back at the end.
class PrePiecesUploads {
 public:
  explicit PrePiecesUploads(RecordingState& state) : state_(state), own_(state.recorder) {
    if (!state.inPiece) return;
    if (CommandRecorder* prePieces = PrePiecesRecorder()) state.recorder = prePieces;
  }
  ~PrePiecesUploads() { state_.recorder = own_; }
  PrePiecesUploads(const PrePiecesUploads&) = delete;
  PrePiecesUploads& operator=(const PrePiecesUploads&) = delete;

 private:
  RecordingState& state_;
  CommandRecorder* own_;
};

}  // namespace quab2gpu
