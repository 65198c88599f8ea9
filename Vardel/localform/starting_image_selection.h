#pragma once

// The starting image chosen in the generation panel, as the local form reads it: the one selection
// type of the generation form's fields.

#include "Vardel/genfields/starting_image_selection.h"
