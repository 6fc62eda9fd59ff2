#include <sys/stat.h>

#include <optional>

#include "image/atomic_output.h"
#include "image/codecs.h"
#include "run/prepared_run.h"

namespace gleamix {

bool rows_as_drawn(FileFormat format, const std::string& path) {
    if (format != FileFormat::tga || is_standard_output(path)) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

bool draw_to_file(PreparedRun& run, AtomicOutput& out, FileFormat format, const WriteOptions& options,
                  Progress* progress, const FileSteps& steps, const LayerFile* layer) {
    const auto cancelled = [progress] { return progress && progress->cancel.load(); };
    // A TGA file's rows lie at known places: each band is written there as
    // soon as it is drawn.  Only into a file that replaces the output at the
    // end: a pipe must not get part of a picture whose drawing then fails.
    std::optional<TgaRowsWriter> rows;
    if (format == FileFormat::tga && out.replaces()) rows.emplace(run.picture(), out);
    RowsDone rows_done;
    if (rows) rows_done = [&](std::uint32_t first, std::uint32_t count) { rows->write_rows(first, count); };
    const PlanarImage& drawn = run.draw_over(progress, rows_done);
    if (cancelled()) return false;
    if (steps.drawn) steps.drawn();
    if (layer) {
        write_image(*run.layer(), layer->out, layer->format, layer->options, run.threads());
        run.layer().reset();
    }
    if (!rows) {
        write_image(drawn, out, format, options, run.threads());
        if (steps.threads_done) steps.threads_done();
    } else {
        if (steps.threads_done) steps.threads_done();
        if (!rows->complete()) out.fail();
        out.commit();
    }
    return true;
}

}  // namespace gleamix
