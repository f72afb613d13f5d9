// Markers for `animate --skip-existing`. A frame counts as done only when the
// marker written after its rename still describes the file there (its inode,
// size and modification time): a frame rewritten or replaced since, or one
// that some other program left, is rendered again.
#pragma once

#include <string>

// The marker of a frame: a hidden file beside it, ".NAME.done".
std::string FrameMarkerPath(const std::string& frame);

// True when the frame is there and its marker matches it.
bool FrameIsDone(const std::string& frame);

// Records the frame, which must be in place, as done (atomically).
void MarkFrameDone(const std::string& frame);
