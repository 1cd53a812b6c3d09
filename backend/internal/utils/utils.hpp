#pragma once
// All small utilities at once.
#include "internal/utils/loose_date.hpp"
#include "internal/utils/signature.hpp"
#include "internal/utils/signature_validity.hpp"
#include "internal/utils/text.hpp"
#include "internal/utils/timex.hpp"
#include "internal/utils/url.hpp"
