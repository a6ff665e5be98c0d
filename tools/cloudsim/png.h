// SPDX-License-Identifier: MIT
// A small PNG image (1 bit per pixel, stored deflate blocks) that stands in for a QR code.
#pragma once
#include <string>

// A square picture of three finder squares and modules drawn from `seed`, PNG-encoded.
std::string qr_like_png(const std::string& seed);
