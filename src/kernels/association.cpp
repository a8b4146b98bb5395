#include "kernels/association.hpp"

#include "kernels/pairwise.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kernels::association {

void dense_ranks(std::span<const double> values, std::span<double> ranks) {
    const std::size_t n = values.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const double va = values[a];
        const double vb = values[b];
        if (std::isnan(vb)) {
            return !std::isnan(va);
        }
        return !std::isnan(va) && va < vb;
    });
    double current = 1.0;
    ranks[order[0]] = current;
    for (std::size_t i = 1; i < n; ++i) {
        if (values[order[i]] != values[order[i - 1]]) {
            current += 1.0;
        }
        ranks[order[i]] = current;
    }
}

double pearson(std::span<const double> x, std::span<const double> y) {
    const std::size_t n = x.size();
    double x_mean = 0.0;
    double y_mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        x_mean += x[i];
        y_mean += y[i];
    }
    x_mean /= static_cast<double>(n);
    y_mean /= static_cast<double>(n);
    double numerator = 0.0;
    double x_sq = 0.0;
    double y_sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = x[i] - x_mean;
        const double dy = y[i] - y_mean;
        numerator += dx * dy;
        x_sq += dx * dx;
        y_sq += dy * dy;
    }
    const double denominator = std::sqrt(x_sq * y_sq);
    if (denominator == 0.0) {
        return 0.0;
    }
    return numerator / denominator;
}

double spearman(std::span<const double> x, std::span<const double> y) {
    std::vector<double> rx(x.size());
    std::vector<double> ry(y.size());
    dense_ranks(x, rx);
    dense_ranks(y, ry);
    return pearson(rx, ry);
}

void spearman_matrix(std::span<const double> columns, std::size_t n_rows, std::size_t n_vars,
                     std::span<double> out) {
    std::vector<double> ranks(n_rows * n_vars);
    for (std::size_t j = 0; j < n_vars; ++j) {
        dense_ranks(columns.subspan(j * n_rows, n_rows),
                    std::span<double>(ranks).subspan(j * n_rows, n_rows));
    }
    for (std::size_t i = 0; i < n_vars; ++i) {
        std::span<const double> ri(ranks.data() + i * n_rows, n_rows);
        for (std::size_t j = 0; j < n_vars; ++j) {
            std::span<const double> rj(ranks.data() + j * n_rows, n_rows);
            out[i * n_vars + j] = pearson(ri, rj);
        }
    }
}

namespace {

double table_total(std::span<const double> cells) {
    double n = 0.0;
    for (double cell : cells) {
        n += cell;
    }
    return n;
}

} // namespace

double chi_squared(std::span<const double> cells, std::size_t rows, std::size_t cols) {
    const double n = table_total(cells);
    std::vector<double> row_sums(rows, 0.0);
    std::vector<double> col_sums(cols, 0.0);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            row_sums[i] += cells[i * cols + j];
            col_sums[j] += cells[i * cols + j];
        }
    }
    double chi2 = 0.0;
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t j = 0; j < cols; ++j) {
            const double expected = row_sums[i] * col_sums[j] / n;
            if (expected > 0.0) {
                const double diff = cells[i * cols + j] - expected;
                chi2 += diff * diff / expected;
            }
        }
    }
    return chi2;
}

double cramers_v(std::span<const double> cells, std::size_t rows, std::size_t cols) {
    const double chi2 = chi_squared(cells, rows, cols);
    const double n = table_total(cells);
    if (n <= 1.0) {
        return 0.0;
    }
    const double r = static_cast<double>(rows);
    const double k = static_cast<double>(cols);
    const double phi2 = chi2 / n;
    double phi2corr = phi2 - (k - 1.0) * (r - 1.0) / (n - 1.0);
    if (phi2corr < 0.0) {
        phi2corr = 0.0;
    }
    const double rcorr = r - (r - 1.0) * (r - 1.0) / (n - 1.0);
    const double kcorr = k - (k - 1.0) * (k - 1.0) / (n - 1.0);
    const double denominator = std::min(kcorr - 1.0, rcorr - 1.0);
    if (denominator <= 0.0) {
        return 0.0;
    }
    return std::sqrt(phi2corr / denominator);
}

double kruskal_h(std::span<const double> ranks, std::span<const std::size_t> group_sizes) {
    const double n_total = static_cast<double>(ranks.size());
    double sum_of_squares = 0.0;
    std::size_t start = 0;
    for (std::size_t size : group_sizes) {
        const double rank_sum = pairwise_sum(ranks.data() + start, size);
        sum_of_squares += rank_sum * rank_sum / static_cast<double>(size);
        start += size;
    }
    return 12.0 / (n_total * (n_total + 1.0)) * sum_of_squares - 3.0 * (n_total + 1.0);
}

} // namespace kernels::association
