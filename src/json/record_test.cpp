#include "json/record.hpp"

#include <gtest/gtest.h>
