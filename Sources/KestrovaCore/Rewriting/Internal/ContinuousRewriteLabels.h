// The three labels of the combined draft-plus-new-speech input that the insertion layer builds for a continuous
// rewrite: the prompt recognises that input by them, and the sanitizer removes them when a model echoes them.
#pragma once

#include <array>
#include <string_view>

namespace kestrova::rewriting_internal {

inline constexpr std::array<std::string_view, 3> continuousRewriteLabels{"连续改写输入：", "已有输入框草稿：",
                                                                        "本轮新增语音："};

} // namespace kestrova::rewriting_internal
