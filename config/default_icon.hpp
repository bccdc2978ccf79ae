#pragma once

#include "shell/context.hpp"

namespace dossarim::config {

// The default window icon: 32 x 32 straight RGBA from icons/32x32.rgba, in constant data.
shell::Icon default_window_icon();

}  // namespace dossarim::config
