// The image library: colours, palettes, images, handlers and the registry.
#pragma once

#include "image/ZoColors.h"
#include "image/ZoHandlers.h"
#include "image/ZoImages.h"
#include "image/ZoimageVersion.h"
