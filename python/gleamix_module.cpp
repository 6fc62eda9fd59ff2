// The Python module: pictures as H x W x 3 uint8 numpy arrays, the library's
// calls with the command line's defaults, the GIL released while they work.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "gleamix/gleamix.h"

namespace py = pybind11;

namespace {

// The message without the line end the command line prints it with.
std::string message_of(const gleamix::Error& e) {
    std::string m = e.what();
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
}

std::string describe_shape(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

// Any object numpy can view as an array, of dtype uint8 and shape (H, W, 3)
// with any strides; nothing is converted, so a wrong dtype is an error rather
// than a silent cast.
py::array as_pixel_array(const py::object& pixels) {
    py::array a = py::array::ensure(pixels);
    if (!a) throw py::value_error("pixels must be an array of shape (height, width, 3), not " +
                                  std::string(py::str(py::type::of(pixels).attr("__name__"))));
    if (a.ndim() != 3 || a.shape(2) != 3) {
        throw py::value_error("pixels must have shape (height, width, 3) for red, green and blue, not " +
                              describe_shape(a));
    }
    // By kind and size: equal dtypes need not be the same object (an unpickled array's is not).
    if (a.dtype().kind() != 'u' || a.dtype().itemsize() != 1) {
        throw py::value_error("pixels must have dtype uint8, not " + std::string(py::str(a.dtype())));
    }
    if (a.shape(0) > 65535 || a.shape(1) > 65535) {
        throw py::value_error("pixels must be at most 65535 x 65535, not " + describe_shape(a));
    }
    return a;
}

// Copies the array into planes; safe without the GIL as long as `a` lives.
gleamix::PlanarImage to_picture(const py::array& a, unsigned threads) {
    return gleamix::from_interleaved(static_cast<const std::uint8_t*>(a.data()), static_cast<std::uint32_t>(a.shape(1)),
                                     static_cast<std::uint32_t>(a.shape(0)), a.strides(0), a.strides(1), a.strides(2),
                                     threads);
}

py::array_t<std::uint8_t> new_pixel_array(std::uint32_t height, std::uint32_t width) {
    return py::array_t<std::uint8_t>(
        {static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width), py::ssize_t{3}});
}

py::array_t<std::uint8_t> to_array(const gleamix::PlanarImage& p) {
    py::array_t<std::uint8_t> out = new_pixel_array(p.height, p.width);
    std::uint8_t* data = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        gleamix::to_interleaved(p, data);
    }
    return out;
}

std::string describe_value(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return py::str(py::float_(v));
}

// A Python int of any size, or a float, as a double that in_range can judge,
// and the way the caller wrote it.
std::pair<double, std::string> number_of(const py::object& value, const char* name) {
    if (PyFloat_Check(value.ptr())) return {value.cast<double>(), py::repr(value)};
    if (PyIndex_Check(value.ptr())) {
        const auto whole = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
        if (!whole) throw py::error_already_set();
        double v = PyLong_AsDouble(whole.ptr());
        if (PyErr_Occurred()) {  // beyond any double, so beyond every range
            PyErr_Clear();
            v = HUGE_VAL;
        }
        return {v, py::repr(whole)};
    }
    throw py::type_error(std::string(name) + " must be a number, not " +
                         std::string(py::str(py::type::of(value).attr("__name__"))));
}

gleamix::Settings make_settings(double threshold, double length, double intensity, const py::object& spikes_object,
                                double angle) {
    const auto [spikes, spikes_text] = number_of(spikes_object, "spikes");
    const double given[] = {threshold, length, intensity, spikes, angle};
    gleamix::Settings s;
    for (std::size_t k = 0; k < gleamix::all_settings.size(); ++k) {
        const gleamix::SettingInfo& info = *gleamix::all_settings[k];
        if (!gleamix::in_range(info, given[k])) {
            std::string range;
            if (info.whole) {
                range = "a whole number from " + std::to_string(static_cast<long long>(info.min)) + " to " +
                        std::to_string(static_cast<long long>(info.max));
            } else if (std::isinf(info.min) && std::isinf(info.max)) {
                range = "a finite number";
            } else {
                range = "a number from " + describe_value(info.min) + " to " + describe_value(info.max);
            }
            const std::string got = info.whole ? spikes_text : describe_value(given[k]);
            throw py::value_error(std::string(info.name) + " must be " + range + ", not " + got);
        }
        gleamix::set_setting(s, k, given[k]);
    }
    return s;
}

// A path as the system takes it: cut at a NUL, 'y.png\0.jpg' would name
// another file than the one asked for, so it is refused as Python's own
// open() refuses it.
const std::string& checked_path(const std::string& path, const char* what) {
    if (path.find('\0') != std::string::npos) throw py::value_error(std::string(what) + " must not hold a NUL byte");
    return path;
}

unsigned thread_count(const std::optional<long long>& threads) {
    if (!threads) return 0;
    if (*threads < 1 || *threads > 1 << 16) {
        throw py::value_error("threads must be None (every CPU) or a whole number from 1 to 65536, not " +
                              std::to_string(*threads));
    }
    return static_cast<unsigned>(*threads);
}

// Renders without the GIL on a thread of its own, while the calling thread
// wakes now and then to let Python handle its signals: Ctrl-C (a notebook's
// interrupt) cancels the render through its Progress and raises
// KeyboardInterrupt instead of waiting for the end of a long render.
template <class Work>
gleamix::Result interruptible(Work&& work) {
    gleamix::Progress progress;
    gleamix::Result result;
    std::exception_ptr failure;
    std::mutex lock;
    std::condition_variable finished;
    bool done = false, interrupted = false;
    {
        py::gil_scoped_release unlocked;
        auto body = [&] {
            try {
                result = work(&progress);
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard guard(lock);
            done = true;
            finished.notify_one();
        };
        std::thread worker;
        try {
            worker = std::thread(body);
        } catch (const std::system_error&) {
            // No thread to spare (a process or address-space limit): the
            // work is done here, only Ctrl-C waits for its end.
            body();
        }
        std::unique_lock waiting(lock);
        while (!finished.wait_for(waiting, std::chrono::milliseconds(50), [&] { return done; })) {
            if (interrupted) continue;
            waiting.unlock();
            {
                py::gil_scoped_acquire held;
                interrupted = PyErr_CheckSignals() != 0;  // the exception stays set
            }
            if (interrupted) progress.cancel = true;
            waiting.lock();
        }
        waiting.unlock();
        if (worker.joinable()) worker.join();
    }
    if (interrupted) throw py::error_already_set();
    if (failure) std::rethrow_exception(failure);
    return result;
}

struct PyResult {
    py::object pixels;  // None when the picture went straight to a file
    double level, darkest, brightest;
    std::uint64_t flares;
};

PyResult render(const py::object& pixels, double threshold, double length, double intensity, const py::object& spikes,
                double angle, const std::optional<long long>& threads) {
    const gleamix::Settings settings = make_settings(threshold, length, intensity, spikes, angle);
    const unsigned n = thread_count(threads);
    const py::array a = as_pixel_array(pixels);
    const auto height = static_cast<std::uint32_t>(a.shape(0)), width = static_cast<std::uint32_t>(a.shape(1));
    // Refused before the planes copied from the array and the array of the
    // result are made, which the render does not count.
    gleamix::check_render_fits(width, height, settings, n, 3 * std::uint64_t{width} * height);
    py::array_t<std::uint8_t> out = new_pixel_array(height, width);
    std::uint8_t* data = out.mutable_data();
    const gleamix::Result r = interruptible([&](gleamix::Progress* progress) {
        gleamix::Result result = gleamix::render(to_picture(a, n), settings, n, progress);
        gleamix::to_interleaved(result.picture, data, n);
        return result;
    });
    return PyResult{std::move(out), r.level, r.darkest, r.brightest, r.flares};
}

gleamix::FileFormat format_named(const std::string& name);
gleamix::WriteOptions write_options(int quality);

// The command line's whole run, file to file, the file's metadata kept.
PyResult flare_file(const std::string& source, const std::string& target, double threshold, double length,
                    double intensity, const py::object& spikes, double angle, const std::optional<long long>& threads,
                    const std::optional<std::string>& format, int quality) {
    checked_path(source, "source");
    checked_path(target, "target");
    const gleamix::Settings settings = make_settings(threshold, length, intensity, spikes, angle);
    const unsigned n = thread_count(threads);
    const gleamix::WriteOptions options = write_options(quality);
    const gleamix::FileFormat f = format ? format_named(*format) : gleamix::format_of_name(target);
    const gleamix::Result r = interruptible([&](gleamix::Progress* progress) {
        return gleamix::render_file(source, target, f, settings, options, n, progress);
    });
    return PyResult{py::none(), r.level, r.darkest, r.brightest, r.flares};
}

// A format by the extension that asks for it, so that every format the
// library writes has its name here; only "tga" itself gives TGA.
gleamix::FileFormat format_named(const std::string& name) {
    const auto refused = [&] {
        return py::value_error("format must be a file extension gleamix writes, such as 'png', 'jpeg' or 'tga', not '" +
                               name + "'");
    };
    if (name.find_first_of("./") != std::string::npos) throw refused();
    gleamix::FileFormat f;
    try {
        f = gleamix::format_of_name("picture." + name);
    } catch (const gleamix::Error&) {  // the extension of a format that is not written
        throw refused();
    }
    if (f == gleamix::FileFormat::tga && name != "tga" && name != "TGA") throw refused();
    return f;
}

gleamix::WriteOptions write_options(int quality) {
    if (quality < 1 || quality > 100) {
        throw py::value_error("quality must be a whole number from 1 to 100, not " + std::to_string(quality));
    }
    gleamix::WriteOptions o;
    o.quality = quality;
    return o;
}

constexpr const char* module_doc = R"(Diffraction spikes for the bright points of a picture.

Pictures are numpy arrays of shape (height, width, 3) and dtype uint8, red,
green and blue, row 0 at the top: what numpy.asarray gives for a Pillow RGB
image.  Any strides are accepted (views, slices, transposes); the array is
never changed.  The results are the bytes the gleamix command writes for the
same picture and settings, on any machine and any number of threads.

Every call releases the GIL while it works, so Python threads run in
parallel.  Ctrl-C (a notebook's interrupt) stops a render or flare_file at
once with KeyboardInterrupt, and flare_file then writes nothing.  Failures
to read or write raise gleamix.Error with the command's message; bad
arguments raise ValueError.)";

constexpr const char* settings_doc = R"(
threshold: share of all pixels that count as bright, 0 to 1.
length:    spike length of the brightest pixels, in pixels.
intensity: flare intensity of the brightest pixels (negative darkens).
spikes:    main spikes per flare, 0 to 2147483647 (0 draws none).
angle:     direction of the first spike, degrees clockwise from pointing right.
threads:   how many threads to use; None for every CPU this process may use.)";

void add_error(py::module_& m) {
    static py::exception<gleamix::Error> error(m, "Error", PyExc_RuntimeError);
    error.doc() = "A picture could not be read, written or rendered; the message is the gleamix command's.";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const gleamix::Error& e) {
            error(message_of(e).c_str());
        }
    });
}

void add_result(py::module_& m) {
    py::class_<PyResult>(m, "Result", "What render found and made.")
        .def_readonly("pixels", &PyResult::pixels,
                      "The flared picture, (height, width, 3) uint8; None from flare_file.")
        .def_readonly("level", &PyResult::level, "The percentile level, 0.001 to 1: pixels above it got a flare.")
        .def_readonly("darkest", &PyResult::darkest, "The smallest HSL lightness in the picture, 0 to 1.")
        .def_readonly("brightest", &PyResult::brightest, "The largest HSL lightness in the picture, 0 to 1.")
        .def_readonly("flares", &PyResult::flares, "How many pixels got a flare (0 when spikes is 0).")
        // Picklable, so that a result can come back from another process (Dask, multiprocessing).
        .def(py::pickle(
            [](const PyResult& r) { return py::make_tuple(r.pixels, r.level, r.darkest, r.brightest, r.flares); },
            [](const py::tuple& t) {
                if (t.size() != 5) throw py::value_error("not a pickled gleamix.Result");
                return PyResult{t[0], t[1].cast<double>(), t[2].cast<double>(), t[3].cast<double>(),
                                t[4].cast<std::uint64_t>()};
            }))
        .def("__repr__", [](const PyResult& r) {
            return "<gleamix.Result level=" + describe_value(r.level) + " darkest=" + describe_value(r.darkest) +
                   " brightest=" + describe_value(r.brightest) + " flares=" + std::to_string(r.flares) + ">";
        });
}

void add_run_functions(py::module_& m) {
    using gleamix::angle_setting, gleamix::intensity_setting, gleamix::length_setting, gleamix::spikes_setting,
        gleamix::threshold_setting;
    // render() and add_flares() take the same arguments, with the settings'
    // defaults from their one table.
    auto def_on_pixels = [&](const char* name, auto&& function, const std::string& doc) {
        m.def(name, function, (doc + settings_doc).c_str(), py::arg("pixels"),
              py::arg("threshold") = threshold_setting.default_value, py::arg("length") = length_setting.default_value,
              py::arg("intensity") = intensity_setting.default_value,
              py::arg("spikes") = py::int_(static_cast<long long>(spikes_setting.default_value)),
              py::arg("angle") = angle_setting.default_value, py::arg("threads") = py::none());
    };
    def_on_pixels("render", &render,
                  "Adds the flares and returns a Result: the new pixels, the level and the\n"
                  "lightness range the command prints, and the number of flares.\n");
    def_on_pixels(
        "add_flares",
        [](const py::object& pixels, double threshold, double length, double intensity, const py::object& spikes,
           double angle, const std::optional<long long>& threads) {
            return render(pixels, threshold, length, intensity, spikes, angle, threads).pixels;
        },
        "Returns a new (height, width, 3) uint8 array with the flares added.\n");

    m.def("flare_file", &flare_file,
          (std::string("Reads `source`, adds the flares and writes `target`: the command line's run,\n"
                       "with the same bytes, the file's colour profile and metadata kept.  Returns a\n"
                       "Result without pixels.  format and quality are write's.\n") +
           settings_doc)
              .c_str(),
          py::arg("source"), py::arg("target"), py::arg("threshold") = threshold_setting.default_value,
          py::arg("length") = length_setting.default_value, py::arg("intensity") = intensity_setting.default_value,
          py::arg("spikes") = py::int_(static_cast<long long>(spikes_setting.default_value)),
          py::arg("angle") = angle_setting.default_value, py::kw_only(), py::arg("threads") = py::none(),
          py::arg("format") = py::none(), py::arg("quality") = 95);
}

// A file's metadata as a dict of bytes, and back; a missing or None part is empty.
py::dict metadata_dict(const gleamix::Metadata& md) {
    const auto bytes = [](const std::vector<std::uint8_t>& v) {
        return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
    };
    py::dict d;
    d["icc"] = bytes(md.icc);
    d["exif"] = bytes(md.exif);
    d["xmp"] = bytes(md.xmp);
    return d;
}

gleamix::Metadata metadata_of(const py::object& given) {
    gleamix::Metadata md;
    if (given.is_none()) return md;
    if (!py::isinstance<py::dict>(given)) {
        throw py::type_error("metadata must be a dict such as read(..., metadata=True) gives");
    }
    const py::dict d = given.cast<py::dict>();
    for (const auto& [key, value] : d) {
        const std::string name = py::str(key);
        std::vector<std::uint8_t>* part = name == "icc"    ? &md.icc
                                          : name == "exif" ? &md.exif
                                          : name == "xmp"  ? &md.xmp
                                                           : nullptr;
        if (!part) throw py::value_error("metadata has 'icc', 'exif' and 'xmp', not '" + name + "'");
        if (value.is_none()) continue;
        const std::string data = py::bytes(py::reinterpret_borrow<py::object>(value));
        part->assign(data.begin(), data.end());
    }
    return md;
}

// The pixels, or the pixels and the metadata.
py::object picture_result(const gleamix::PlanarImage& p, bool metadata) {
    py::array_t<std::uint8_t> pixels = to_array(p);
    if (!metadata) return pixels;
    return py::make_tuple(pixels, metadata_dict(p.metadata));
}

constexpr const char* metadata_doc =
    "\nWith metadata=True, returns (pixels, metadata): the file's colour profile, Exif\n"
    "and XMP as a dict of bytes {'icc', 'exif', 'xmp'}, each empty when the file has\n"
    "none.  Give it to write or encode to carry it to the output, as the command does.";

void add_file_functions(py::module_& m) {
    m.def(
        "read",
        [](const std::string& path, bool metadata) {
            checked_path(path, "path");
            gleamix::PlanarImage p;
            {
                py::gil_scoped_release unlocked;
                p = gleamix::read_picture(path);
            }
            return picture_result(p, metadata);
        },
        (std::string("Reads a PNG, JPEG, TIFF, WebP, PNM or TGA file (recognised by content) as a\n"
                     "(height, width, 3) uint8 array; '-' reads standard input.\n") + metadata_doc).c_str(),
        py::arg("path"), py::kw_only(), py::arg("metadata") = false);

    m.def(
        "decode",
        [](const py::bytes& data, bool metadata) {
            const std::string bytes = data;
            gleamix::PlanarImage p;
            {
                py::gil_scoped_release unlocked;
                p = gleamix::decode_picture({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
            }
            return picture_result(p, metadata);
        },
        (std::string("The picture of a PNG, JPEG, TIFF, WebP, PNM or TGA file held in bytes.\n") + metadata_doc)
            .c_str(),
        py::arg("data"), py::kw_only(), py::arg("metadata") = false);

    m.def(
        "write",
        [](const py::object& pixels, const std::string& path, const std::optional<std::string>& format, int quality,
           const py::object& metadata) {
            checked_path(path, "path");
            const gleamix::WriteOptions options = write_options(quality);
            const gleamix::FileFormat f = format ? format_named(*format) : gleamix::format_of_name(path);
            const py::array a = as_pixel_array(pixels);
            gleamix::Metadata md = metadata_of(metadata);
            py::gil_scoped_release unlocked;
            gleamix::PlanarImage picture = to_picture(a, 0);
            picture.metadata = std::move(md);
            gleamix::write_picture(picture, path, f, options);
        },
        "Writes the picture safely: a temporary file replaces `path` only once\n"
        "complete; '-' writes standard output.  format is a file extension ('png',\n"
        "'jpeg', 'tiff', 'webp', 'ppm', 'pam', 'tga'), or None for the one the name\n"
        "asks for (TGA for no image format's extension).  quality, 1 to 100, is the\n"
        "JPEG and WebP quality.  metadata, as read gives it, is stored where the\n"
        "format can hold it; a broken profile or Exif, or more than the format has\n"
        "room for, is left out.",
        py::arg("pixels"), py::arg("path"), py::kw_only(), py::arg("format") = py::none(),
        py::arg("quality") = 95, py::arg("metadata") = py::none());

    m.def(
        "encode",
        [](const py::object& pixels, const std::string& format, int quality, const py::object& metadata) {
            const gleamix::WriteOptions options = write_options(quality);
            const gleamix::FileFormat f = format_named(format);
            const py::array a = as_pixel_array(pixels);
            gleamix::Metadata md = metadata_of(metadata);
            std::vector<std::uint8_t> bytes;
            {
                py::gil_scoped_release unlocked;
                gleamix::PlanarImage picture = to_picture(a, 0);
                picture.metadata = std::move(md);
                bytes = gleamix::encode_picture(picture, f, options);
            }
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        },
        "The bytes of the file write would store.",
        py::arg("pixels"), py::arg("format") = "png", py::kw_only(), py::arg("quality") = 95,
        py::arg("metadata") = py::none());
}

void add_settings(py::module_& m) {
    m.def("available_threads", &gleamix::available_threads,
          "The number of CPUs this process may run on: what threads=None uses.");
    m.def("memory_available", &gleamix::memory_available,
          "The bytes this process may still take now: the least room its address-space\n"
          "and data limits, its control group and the machine's available memory leave.\n"
          "A render or flare_file that cannot fit is refused at once with gleamix.Error.");

    py::dict defaults;
    for (const gleamix::SettingInfo* info : gleamix::all_settings) {
        if (info->whole) {
            defaults[info->name] = static_cast<long long>(info->default_value);
        } else {
            defaults[info->name] = info->default_value;
        }
    }
    m.attr("DEFAULTS") = defaults;
}

void make_functions_picklable(py::module_& m) {
    // Functions made here pickle as methods of a capsule, which fails; plain
    // Python functions of this module pickle by name, so that they can be
    // sent to other processes (Dask's client.map(gleamix.flare_file, ...)).
    py::exec(R"(
import functools as _functools

def _by_name(f):
    @_functools.wraps(f)
    def call(*args, **kwargs):
        return f(*args, **kwargs)
    call.__module__, call.__qualname__ = __name__, f.__name__
    return call

for _name in ("render", "add_flares", "flare_file", "read", "decode", "write", "encode", "available_threads",
              "memory_available"):
    globals()[_name] = _by_name(globals()[_name])
del _functools, _by_name, _name
)",
             m.attr("__dict__"));
}

}  // namespace

PYBIND11_MODULE(gleamix, m) {
    m.doc() = module_doc;
    m.attr("__version__") = GLEAMIX_VERSION;
    add_error(m);
    add_result(m);
    add_run_functions(m);
    add_file_functions(m);
    add_settings(m);
    make_functions_picklable(m);
}
