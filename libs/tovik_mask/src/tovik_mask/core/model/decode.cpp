#include "tovik_mask/core/model/decode.hpp"

#include "tovik_mask/core/model/record_reader.hpp"

namespace tovik_mask {
namespace {

#include "tovik_mask/core/model/record_reader.inl"

// The decoder's sink that stores the rows as a model.
class ModelSink {
public:
    static constexpr bool copied_for_rows = false;  // it holds the model by reference

    explicit ModelSink(MaskModel& model) noexcept : model_{model}, appender_{&model} {}

    void reserve_more(std::size_t rows, std::size_t points) { model_.reserve_more(rows, points); }
    void begin_row(std::uint64_t /*declared points*/) noexcept {}
    void add_point(ChangePoint point) { model_.add_point(point); }
    void end_row() { model_.end_row(); }

    detail::PointsWanted points_wanted() const noexcept { return detail::PointsWanted::written; }
    // Every point is stored: none is refused.
    struct Appender {
        MaskModel* model;
        bool add_point(ChangePoint point) {
            model->add_point(point);
            return true;
        }
    };
    Appender& point_writer() noexcept { return appender_; }
    std::uint64_t column_limit() const noexcept { return 0; }
    void refuse() noexcept {}

private:
    MaskModel& model_;
    Appender appender_;
};

}  // namespace

std::optional<MaskModel> decode_mask_model(std::span<const std::byte> input) {
    MaskModel model;
    ModelSink sink{model};
    reader::Decoder<ModelSink> decoder{input, sink};
    if (!decoder.record()) return std::nullopt;
    return model;
}

}  // namespace tovik_mask
