/*
 * Turns tokenized documents into one vector per vocabulary id, so that tokens with similar
 * neighbours point in similar directions. `wordVectors` checks and counts the ids, chooses the
 * matrix rows and columns, and has `positiveMutualInformation` weigh which tokens occur near each
 * other. A randomized singular value decomposition then shortens the rows, which are scaled by how
 * rare their token is across documents. Token ids, row indices and column indices are separate
 * numberings: `rowOf` and `columnOf` lead from ids to indices with -1 for none, and `tokens` leads
 * from a row back to its id.
 */
#include "support/demo/WordSpace.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

namespace nimbret::demo {

namespace {

// The sparse matrix of positive mutual information, rows by token row index, columns by context index.
struct MutualInformation {
    at::Tensor matrix;     // sparse COO [rows, columns]
    // Holds the same values with the indices swapped, because the decomposition multiplies by both
    // forms repeatedly.
    at::Tensor transpose;  // sparse COO [columns, rows]
};

// The ids index `rowOf` and `columnOf` unchecked, and `columns` is a divisor, so the caller must
// have checked the ids and ruled out an empty matrix.
MutualInformation positiveMutualInformation(const std::vector<std::vector<std::int64_t>>& documents,
                                            const std::vector<std::int64_t>& rowOf,
                                            const std::vector<std::int64_t>& columnOf, std::int64_t rows,
                                            std::int64_t columns, const WordSpaceOptions& options) {
    // Each key packs a pair as row × columns + column, undone below by division and remainder:
    // with 1000 columns, row 3 and column 17 give 3017.
    std::unordered_map<std::uint64_t, double> counts;
    counts.reserve(1 << 20);
    for (const auto& document : documents) {
        const auto length = static_cast<std::int64_t>(document.size());
        for (std::int64_t i = 0; i < length; ++i) {
            // Skipped tokens still take up a position, so they count towards the distance between
            // their neighbours.
            const std::int64_t row = rowOf[document[i]];
            if (row < 0) continue;
            const std::int64_t first = std::max<std::int64_t>(0, i - options.window);
            const std::int64_t last = std::min<std::int64_t>(length - 1, i + options.window);
            for (std::int64_t j = first; j <= last; ++j) {
                // Only the centre position is left out; the same token elsewhere in the window
                // counts as its own context.
                const std::int64_t column = j == i ? -1 : columnOf[document[j]];
                if (column < 0) continue;
                // Nearer neighbours weigh more: an adjacent one adds 1, one three positions away
                // adds 1/3.
                counts[static_cast<std::uint64_t>(row) * columns + column] += 1.0 / std::abs(j - i);
            }
        }
    }
    std::vector<double> rowSums(rows, 0.0), columnSums(columns, 0.0);
    double total = 0;
    for (const auto& [key, count] : counts) {
        rowSums[key / columns] += count;
        columnSums[key % columns] += count;
        total += count;
    }
    // An exponent below 1 raises the share of rare contexts: with 0.75, sums of 16 and 1 become 8
    // and 1, so the rarer share grows from 1/17 to 1/9.
    double smoothedTotal = 0;
    for (double& sum : columnSums) {
        sum = std::pow(sum, options.contextSmoothing);
        smoothedTotal += sum;
    }
    std::vector<std::int64_t> rowIndices, columnIndices;
    std::vector<float> values;
    for (const auto& [key, count] : counts) {
        const std::int64_t row = static_cast<std::int64_t>(key / columns);
        const std::int64_t column = static_cast<std::int64_t>(key % columns);
        // log of (count / total) / ((row sum / total) × (smoothed column sum / smoothed total))
        const double pmi = std::log(count / total) - std::log(rowSums[row] / total) -
                           std::log(columnSums[column] / smoothedTotal);
        // Pairs met no more often than chance are dropped, which keeps the matrix sparse. A pair
        // share of 0.1 against 0.2 × 0.25 gives log 2, about 0.69, and stays.
        if (pmi <= 0) continue;
        rowIndices.push_back(row);
        columnIndices.push_back(column);
        values.push_back(static_cast<float>(pmi));
    }
    const auto count = static_cast<std::int64_t>(values.size());
    const auto longs = at::TensorOptions().dtype(at::kLong);
    // `from_blob` only borrows the vectors' memory, which is freed on return, so the tensors need
    // their own copies.
    const auto r = at::from_blob(rowIndices.data(), {count}, longs).clone();
    const auto c = at::from_blob(columnIndices.data(), {count}, longs).clone();
    const auto v = at::from_blob(values.data(), {count}, at::TensorOptions().dtype(at::kFloat)).clone();
    MutualInformation out;
    // The map yields pairs in no set order; coalescing sorts them by index. No values are merged,
    // as each pair has one key.
    out.matrix = at::sparse_coo_tensor(at::stack({r, c}), v, {rows, columns}).coalesce();
    out.transpose = at::sparse_coo_tensor(at::stack({c, r}), v, {columns, rows}).coalesce();
    return out;
}

// The orthonormal columns spanning `y`.
at::Tensor orthonormal(const at::Tensor& y) {
    return std::get<0>(at::linalg_qr(y, "reduced"));
}

}  // namespace

// Returns [vocabularySize, dimensions]. Ignored ids and ids not met keep a zero row, and columns
// beyond the reachable rank stay zero. Throws on an id outside the vocabulary.
at::Tensor wordVectors(const std::vector<std::vector<std::int64_t>>& documents, std::int64_t vocabularySize,
                       const std::set<std::int64_t>& ignored, const WordSpaceOptions& options) {
    std::vector<std::int64_t> frequency(vocabularySize, 0), documentFrequency(vocabularySize, 0);
    // Remembers the last document that counted an id, so repeats within it count once: documents
    // {5, 5} and {5} give id 5 a frequency of 3 and a document frequency of 2.
    std::vector<std::int64_t> lastDocument(vocabularySize, -1);
    for (std::size_t d = 0; d < documents.size(); ++d) {
        for (const std::int64_t id : documents[d]) {
            if (id < 0 || id >= vocabularySize)
                throw std::invalid_argument("token id " + std::to_string(id) + " is outside the vocabulary");
            ++frequency[id];
            if (lastDocument[id] != static_cast<std::int64_t>(d)) {
                lastDocument[id] = static_cast<std::int64_t>(d);
                ++documentFrequency[id];
            }
        }
    }

    // Rows: every token met and not ignored. Columns: the most frequent of them.
    std::vector<std::int64_t> rowOf(vocabularySize, -1), columnOf(vocabularySize, -1), tokens;
    for (std::int64_t id = 0; id < vocabularySize; ++id) {
        if (frequency[id] > 0 && !ignored.count(id)) {
            rowOf[id] = static_cast<std::int64_t>(tokens.size());
            tokens.push_back(id);
        }
    }
    std::vector<std::int64_t> byFrequency = tokens;
    // Ties keep ascending id order, so the choice of contexts at the cut-off is repeatable.
    std::stable_sort(byFrequency.begin(), byFrequency.end(),
                     [&](std::int64_t a, std::int64_t b) { return frequency[a] > frequency[b]; });
    byFrequency.resize(std::min<std::size_t>(byFrequency.size(), static_cast<std::size_t>(options.contexts)));
    for (std::size_t i = 0; i < byFrequency.size(); ++i)
        columnOf[byFrequency[i]] = static_cast<std::int64_t>(i);

    const auto rows = static_cast<std::int64_t>(tokens.size());
    const auto columns = static_cast<std::int64_t>(byFrequency.size());
    auto out = at::zeros({vocabularySize, options.dimensions}, at::TensorOptions().dtype(at::kFloat));
    if (rows == 0 || columns == 0) return out;
    const auto information = positiveMutualInformation(documents, rowOf, columnOf, rows, columns, options);

    // Randomized range finder with power iterations, then the exact decomposition of the small projection.
    const std::int64_t rank = std::min({options.dimensions, rows, columns});
    // Up to ten directions beyond the rank make the random sketch more accurate. With 256
    // dimensions, 5000 rows and 260 columns, the rank is 256 and the sketch 260.
    const std::int64_t sketch = std::min({rank + 10, rows, columns});
    auto generator = at::make_generator<at::CPUGeneratorImpl>(options.seed);
    auto q = orthonormal(at::mm(
        information.matrix, at::randn({columns, sketch}, generator, at::TensorOptions().dtype(at::kFloat))));
    // Each round widens the gap between strong and weak directions. Without the orthonormal steps
    // in between, the columns would drift towards the strongest one and lose precision.
    for (int i = 0; i < options.powerIterations; ++i) {
        q = orthonormal(at::mm(information.matrix, orthonormal(at::mm(information.transpose, q))));
    }
    const auto projected = at::mm(information.transpose, q).t();  // [sketch, columns] = qᵀ M
    const auto [u, s, vh] = at::linalg_svd(projected, /*full_matrices=*/false);
    // Rows of U·√S: the square root balances the rows' and the contexts' shares of the singular values.
    auto directions = at::mm(q, u.narrow(1, 0, rank)) * s.narrow(0, 0, rank).sqrt().unsqueeze(0);
    // Gives each row unit length; the lower bound keeps an all-zero row at zero instead of
    // dividing by zero.
    directions = directions / directions.norm(2, {1}, true).clamp_min(1e-12);

    const double logDocuments = std::log(static_cast<double>(documents.size()) + 1.0);
    std::vector<float> weights(rows);
    for (std::int64_t r = 0; r < rows; ++r) {
        const double df = static_cast<double>(documentFrequency[tokens[r]]);
        // Scales by rarity: with 99 documents, a token in 9 of them gets log 10 / log 100 = 0.5,
        // and one in all 99 gets 0, hence a zero vector.
        weights[r] = logDocuments > 0
                         ? static_cast<float>(std::log((documents.size() + 1.0) / (df + 1.0)) / logDocuments)
                         : 1.0f;
    }
    const auto weightColumn =
        at::from_blob(weights.data(), {rows, 1}, at::TensorOptions().dtype(at::kFloat)).clone();
    const auto index = at::from_blob(tokens.data(), {rows}, at::TensorOptions().dtype(at::kLong)).clone();
    // `narrow` is a view, so the copy writes into `out` itself, placing row r at token id
    // `tokens[r]`.
    out.narrow(1, 0, rank).index_copy_(0, index, directions * weightColumn);
    return out;
}

}  // namespace nimbret::demo
