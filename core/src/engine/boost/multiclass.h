// Native multiclass softmax boosting: K raw-logit vectors boosted side by side, one oblivious tree per class
// and round grown on that class's softmax gradients, with the validation split, axis sampling and early
// stopping (counted in rounds) of a single run. The result is a MultiClassModel of K raw-logit class models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cat/encoder.h"
#include "data/mod.h"
#include "engine/config.h"
#include "engine/fit_spec.h"
#include "engine/model.h"
#include "loss/tag.h"

namespace kelvarion::engine::boost {

// Least probability ratio of the initial scores: a class that never occurs starts at ln(1e-12).
inline constexpr double MULTICLASS_INIT_FLOOR = 1e-12;
// Floors of the softmax sum and of a row's probability in the deviance.
inline constexpr double MULTICLASS_DEVIANCE_FLOOR = 1e-30;

// Fits a K-class softmax model. `y` holds class ids 0..K-1 as exact non-negative integers (-0.0 is class 0);
// the fit specification's objective is not used, nor its exposures. Every class model carries a copy of
// `encoders`, and the result carries a copy of `class_labels`. Changes none of its inputs; throws PbError.
MultiClassModel fit_multiclass(const Config& config, const data::BinnedMatrix& matrix, std::span<const float> y,
                               std::size_t n_classes, std::span<const std::string> class_labels,
                               const FitSpec& spec, const cat::CatEncoderStore& encoders);

// Initial score of each class: ln(max(class weight / total weight, 1e-12)), sums in f64 in row order.
std::vector<double> multiclass_init(std::span<const std::uint32_t> labels, std::span<const float> weights,
                                    std::size_t n_classes);

// Row-major softmax probabilities (row i's K values contiguous) of the K raw vectors over rows 0..n_rows-1,
// in f32. `probs` is resized to n_rows * K. A row whose exponentials do not sum to a finite positive number
// gets 1/K in every class.
void multiclass_softmax(std::span<const std::vector<float>> raw, std::size_t n_classes, std::size_t n_rows,
                        std::vector<float>& probs);

// Gradients w * (p - [y == k]) and hessians max((1 - p) * (w * p), 1e-16) of class k for every row of
// `labels`, in f32; both vectors of `out` are resized to the row count.
void fill_grad_hess_from_probs(std::span<const float> probs, std::span<const std::uint32_t> labels,
                               std::span<const float> weights, std::size_t k, std::size_t n_classes,
                               loss::GradHess& out);

// Weighted mean negative log-likelihood of the listed rows (f64).
double multiclass_deviance_for_rows(std::span<const std::vector<float>> raw, std::span<const std::uint32_t> labels,
                                    std::span<const float> weights, std::span<const std::uint32_t> rows);

}  // namespace kelvarion::engine::boost
