#pragma once
// Boneh-Boyen-Goh hierarchical identity-based encryption over BLS12-381.
#include "qz_bbg/error.hpp"
#include "qz_bbg/key.hpp"
#include "qz_bbg/scheme.hpp"
