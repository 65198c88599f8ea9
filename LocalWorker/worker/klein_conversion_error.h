#pragma once
// The converter's error type, which the convert job maps to its wire codes.
#include "LocalWorker/klein/convert/klein_conversion_error.h"
