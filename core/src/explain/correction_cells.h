// A stored correction table read as the function of model bins it is, whatever cells its document lays out:
// whether its layout holds together, where its value changes between neighbouring bins, and whether it adds
// nothing anywhere. Cells no bin reads take no part, and values compare with ==, so -0.0 equals 0.0.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/model.h"

namespace kelvarion::explain {

// Whether every model bin of every axis reads a cell of the table's values: the layout validation checks.
bool correction_readable(const engine::Model& model, const engine::CorrectionTable& table);

// Of a readable table, per axis position: the model border indices (ascending) between two neighbouring
// present bins whose values differ for some cell the other axes' bins read. Bins b and b + 1 (b >= 1) lie on
// either side of border b - 1; the missing bin is a merged cell of its own and needs no border.
std::vector<std::vector<std::size_t>> correction_value_borders(const engine::CorrectionTable& table);

// Whether a readable table adds zero (of either sign) at every vector of model bins.
bool correction_is_zero(const engine::CorrectionTable& table);

}  // namespace kelvarion::explain
