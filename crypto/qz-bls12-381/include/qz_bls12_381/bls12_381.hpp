#pragma once
// BLS12-381: fields, scalars, G1, G2, GT and the pairing.
#include "qz_bls12_381/curve.hpp"
#include "qz_bls12_381/fields.hpp"
#include "qz_bls12_381/pairing.hpp"
#include "qz_bls12_381/scalar.hpp"
