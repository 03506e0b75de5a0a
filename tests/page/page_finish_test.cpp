// FinishPage on synthetic pages of known truth.
#include <gtest/gtest.h>

#include "page/page_maker.h"
