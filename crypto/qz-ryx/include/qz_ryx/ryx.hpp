#pragma once
// The ryx tree broadcast encryption scheme.
#include "qz_ryx/ciphertext.hpp"
#include "qz_ryx/error.hpp"
#include "qz_ryx/publisher.hpp"
#include "qz_ryx/reader.hpp"
#include "qz_ryx/result.hpp"
#include "qz_ryx/tree.hpp"
#include "qz_ryx/wire.hpp"
