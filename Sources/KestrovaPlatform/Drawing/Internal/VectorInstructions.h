// The vector instructions the renderer's own pixel loops (the blur, the screen blend) run on: the widest the
// processor has (AVX2 where it has them), or those every x86-64 processor has.
#pragma once

namespace kestrova::drawing::internal {

// Either gives the same pixels, bit for bit; tests hold each to the arithmetic it stands for.
enum class VectorInstructions { widest, baseline };

// Whether the processor has AVX2 (asked once).
bool hasWideVectors();

}  // namespace kestrova::drawing::internal
