// A test image of one colour, for the desktop tests that draw into windows and read the pixels back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "KestrovaPlatform/Drawing/DrawingImage.h"

namespace kestrova::desktoptesting {

inline std::shared_ptr<drawing::Image> filledImage(int width, int height, std::uint32_t argb) {
    auto image = std::make_shared<drawing::Image>(width, height, 1.0);
    std::fill(image->data(), image->data() + static_cast<std::size_t>(width) * height, argb);
    return image;
}

} // namespace kestrova::desktoptesting
