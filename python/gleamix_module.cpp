// The Python module: pictures as H x W x 3 uint8 numpy arrays, the library's
// calls with the command line's defaults, the GIL released while they work.
//
// Each public function is a plain Python function of the module, with a real
// signature (help() shows every argument and its default), that binds its
// arguments as Python binds them and hands them, in order, to its part here:
// a misspelt keyword is then a one-line TypeError that names the right ones,
// rather than pybind11's list of overloads with the whole array in it.  The
// settings among the arguments come from the one table of settings, gathered
// into one tuple, and every other argument is converted here, with messages
// that name it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>

#include <cctype>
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
#include "image/file_formats.h"
#include "setting_text.h"

namespace py = pybind11;

namespace {

// The message without the line end the command line prints it with.
std::string message_of(const gleamix::Error& e) {
    // The loop strips a whole run of trailing line ends, not just one, and tests for empty first
    // because back() on an empty string is undefined.
    std::string m = e.what();
    while (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
}

// Writes the shape as Python prints a tuple: (4, 5, 3) for three dimensions, (7,) with its comma
// for one, () for none.
std::string describe_shape(const py::array& a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

// Any object numpy can view as an array, of dtype uint8, uint16 or float32
// and shape (H, W, 3) with any strides; nothing is converted, so a wrong
// dtype is an error rather than a silent cast.
py::array as_pixel_array(const py::object& pixels) {
    py::array a = py::array::ensure(pixels);
    if (!a) throw py::value_error("pixels must be an array of shape (height, width, 3), not " +
                                  std::string(py::str(py::type::of(pixels).attr("__name__"))));
    if (a.ndim() != 3 || a.shape(2) != 3) {
        throw py::value_error("pixels must have shape (height, width, 3) for red, green and blue, not " +
                              describe_shape(a));
    }
    // By kind and size: equal dtypes need not be the same object (an unpickled array's is not).
    const char kind = a.dtype().kind();
    const auto size = a.dtype().itemsize();
    if (!((kind == 'u' && (size == 1 || size == 2)) || (kind == 'f' && size == 4))) {
        throw py::value_error("pixels must have dtype uint8, uint16 or float32, not " + std::string(py::str(a.dtype())));
    }
    if (a.shape(0) > 65535 || a.shape(1) > 65535) {
        throw py::value_error("pixels must be at most 65535 x 65535, not " + describe_shape(a));
    }
    return a;
}

gleamix::Depth depth_of(const py::array& a) {
    return a.dtype().kind() == 'f' ? gleamix::Depth::f32 : a.dtype().itemsize() == 2 ? gleamix::Depth::u16
                                                                                      : gleamix::Depth::u8;
}

// Copies the array into planes of its depth; safe without the GIL as long as `a` lives.
gleamix::PlanarImage to_picture(const py::array& a, unsigned threads) {
    const auto w = static_cast<std::uint32_t>(a.shape(1)), h = static_cast<std::uint32_t>(a.shape(0));
    switch (depth_of(a)) {
        case gleamix::Depth::u16:
            return gleamix::from_interleaved(static_cast<const std::uint16_t*>(a.data()), w, h, a.strides(0),
                                             a.strides(1), a.strides(2), threads);
        case gleamix::Depth::f32:
            return gleamix::from_interleaved(static_cast<const float*>(a.data()), w, h, a.strides(0), a.strides(1),
                                             a.strides(2), threads);
        case gleamix::Depth::u8: break;
    }
    return gleamix::from_interleaved(static_cast<const std::uint8_t*>(a.data()), w, h, a.strides(0), a.strides(1),
                                     a.strides(2), threads);
}

// A new (height, width, 3) array of the depth's dtype.
py::array new_pixel_array(std::uint32_t height, std::uint32_t width, gleamix::Depth depth) {
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width), 3};
    switch (depth) {
        case gleamix::Depth::u16: return py::array_t<std::uint16_t>(shape);
        case gleamix::Depth::f32: return py::array_t<float>(shape);
        case gleamix::Depth::u8: break;
    }
    return py::array_t<std::uint8_t>(shape);
}

// Stores the picture into an array made by new_pixel_array for its depth.
void store_pixels(const gleamix::PlanarImage& p, void* data, unsigned threads = 0) {
    switch (p.depth) {
        case gleamix::Depth::u16: gleamix::to_interleaved(p, static_cast<std::uint16_t*>(data), threads); return;
        case gleamix::Depth::f32: gleamix::to_interleaved(p, static_cast<float*>(data), threads); return;
        case gleamix::Depth::u8: gleamix::to_interleaved(p, static_cast<std::uint8_t*>(data), threads); return;
    }
}

py::array to_array(const gleamix::PlanarImage& p) {
    py::array out = new_pixel_array(p.height, p.width, p.depth);
    void* data = out.mutable_data();
    {
        py::gil_scoped_release unlocked;
        store_pixels(p, data);
    }
    return out;
}

std::string type_name(const py::handle& value) { return py::str(py::type::of(value).attr("__name__")); }

std::string describe_value(double v) { return gleamix_python::python_float(v); }

// A setting's value as a double that in_range can judge, and the way the
// caller wrote it: a real from anything Python turns into a float, a whole
// setting from an int of any size or a float.
std::pair<double, std::string> setting_of(const gleamix::SettingInfo& info, const py::handle& value) {
    if (info.flag) {
        if (!PyBool_Check(value.ptr()) && type_name(value) != "bool_") {
            throw py::type_error(std::string(info.name) + " must be True or False, not " + type_name(value));
        }
        const bool on = PyObject_IsTrue(value.ptr()) == 1;
        return {on ? 1.0 : 0.0, on ? "True" : "False"};
    }
    if (!info.words.empty()) {
        // A word, or an int that is one (16 for "16"); no value of another kind.
        const bool word = PyUnicode_Check(value.ptr());
        if (!word && (PyFloat_Check(value.ptr()) || PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))) {
            throw py::type_error(std::string(info.name) + " must be " + gleamix_python::python_range(info) +
                                 ", not " + type_name(value));
        }
        const std::string text = py::str(word ? value : py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr())));
        double v = -1;  // none of the words' values
        gleamix::value_of_word(info, text, v);
        return {v, std::string(py::repr(value))};
    }
    const bool whole_number = !PyFloat_Check(value.ptr()) && PyIndex_Check(value.ptr());
    if (whole_number) {
        const auto whole = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
        if (!whole) throw py::error_already_set();
        double v = PyLong_AsDouble(whole.ptr());
        if (PyErr_Occurred()) {  // beyond any double, so beyond every range
            PyErr_Clear();
            v = PyObject_RichCompareBool(whole.ptr(), py::int_(0).ptr(), Py_LT) == 1 ? -HUGE_VAL : HUGE_VAL;
        }
        return {v, info.whole ? std::string(py::repr(whole)) : describe_value(v)};
    }
    if (info.whole && !PyFloat_Check(value.ptr())) {
        throw py::type_error(std::string(info.name) + " must be a number, not " + type_name(value));
    }
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::type_error(std::string(info.name) + " must be a number, not " + type_name(value));
    }
    return {v, describe_value(v)};
}

// A setting's default as Python gives it: a float, an int, a bool, or the word.
py::object default_of(const gleamix::SettingInfo& info) {
    if (const char* word = gleamix::setting_word(info, info.default_value)) return py::str(word);
    if (info.flag) return py::bool_(info.default_value != 0);
    if (info.whole) return py::int_(static_cast<long long>(info.default_value));
    return py::float_(info.default_value);
}

// The settings, in the order of the table.
gleamix::Settings make_settings(const py::tuple& given) {
    gleamix::Settings s;
    for (std::size_t k = 0; k < gleamix::all_settings.size(); ++k) {
        const gleamix::SettingInfo& info = *gleamix::all_settings[k];
        const auto [value, text] = setting_of(info, given[k]);
        if (!gleamix::in_range(info, value)) {
            throw py::value_error(std::string(info.name) + " must be " + gleamix_python::python_range(info) +
                                  ", not " + text);
        }
        info.set(s, value);
    }
    return s;
}


// ---- Arguments -------------------------------------------------------------------

// A path as the system takes it: a str, bytes or os.PathLike.  Cut at a NUL,
// 'y.png\0.jpg' would name another file than the one asked for, so it is
// refused as Python's own open() refuses it.
std::string path_of(const py::handle& given, const char* what) {
    const auto path = py::reinterpret_steal<py::object>(PyOS_FSPath(given.ptr()));
    if (!path) {
        PyErr_Clear();
        throw py::type_error(std::string(what) + " must be a str, bytes or os.PathLike, not " + type_name(given));
    }
    const auto bytes = PyBytes_Check(path.ptr())
                           ? path
                           : py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(path.ptr()));
    if (!bytes) throw py::error_already_set();
    std::string text = py::bytes(bytes);
    if (text.find('\0') != std::string::npos) throw py::value_error(std::string(what) + " must not hold a NUL byte");
    return text;
}

// A whole number given as an int (or anything with __index__), not a float.
long long whole_of(const py::handle& given, const char* what, const std::string& wanted) {
    if (PyFloat_Check(given.ptr()) || !PyIndex_Check(given.ptr())) {
        throw py::type_error(std::string(what) + " must be " + wanted + ", not " + type_name(given));
    }
    const auto whole = py::reinterpret_steal<py::int_>(PyNumber_Index(given.ptr()));
    if (!whole) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (overflow) {
        throw py::value_error(std::string(what) + " must be " + wanted + ", not " + std::string(py::repr(whole)));
    }
    return v;
}

unsigned thread_count(const py::handle& threads) {
    if (threads.is_none()) return 0;
    const std::string wanted = "None (every CPU) or a whole number from 1 to 65536";
    const long long n = whole_of(threads, "threads", wanted);
    if (n < 1 || n > 1 << 16) throw py::value_error("threads must be " + wanted + ", not " + std::to_string(n));
    return static_cast<unsigned>(n);
}

gleamix::WriteOptions write_options(const py::handle& quality) {
    const std::string wanted = "a whole number from 1 to 100";
    const long long q = whole_of(quality, "quality", wanted);
    if (q < 1 || q > 100) throw py::value_error("quality must be " + wanted + ", not " + std::to_string(q));
    gleamix::WriteOptions o;
    o.quality = static_cast<int>(q);
    return o;
}

bool flag_of(const py::handle& given, const char* what) {
    if (!PyBool_Check(given.ptr()) && type_name(given) != "bool_" && type_name(given) != "bool") {
        throw py::type_error(std::string(what) + " must be True or False, not " + type_name(given));
    }
    return PyObject_IsTrue(given.ptr()) == 1;
}

std::string text_of(const py::handle& given, const char* what) {
    if (!PyUnicode_Check(given.ptr())) {
        throw py::type_error(std::string(what) + " must be a str, not " + type_name(given));
    }
    return py::str(given);
}

// A format by the extension that asks for it, in any case: every format the
// library writes has its names here.
gleamix::FileFormat format_named(const std::string& name) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const gleamix::FormatInfo* f = gleamix::format_of_extension(lower);
    if (!f || !f->write) {
        throw py::value_error("format must be a file extension gleamix writes, such as 'png', 'jpeg' or 'tga', not '" +
                              name + "'");
    }
    return f->format;
}

// The format asked for, or the one the name asks for when it is None.
gleamix::FileFormat output_format(const py::handle& format, const std::string& path) {
    return format.is_none() ? gleamix::format_of_name(path) : format_named(text_of(format, "format"));
}

// A file's metadata as a dict of bytes, and back; a missing or None part is empty.
py::dict metadata_dict(const gleamix::Metadata& md) {
    // py::bytes copies, so the dict does not depend on the picture. A part the file lacked becomes
    // b"", so the three keys are there for every file.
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
    // None gives a Metadata with all three parts empty, the same as an empty dict.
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
        // An unknown key is an error so that a misspelt one does not silently lose its data. It is
        // tested before the value, so even {'foo': None} is refused.
        if (!part) throw py::value_error("metadata has 'icc', 'exif' and 'xmp', not '" + name + "'");
        if (value.is_none()) continue;
        // Nothing is converted: a value that is not a bytes object, such as a str or bytearray,
        // raises TypeError. The length travels with the data, so zero bytes inside a profile are
        // kept.
        const std::string data = py::bytes(py::reinterpret_borrow<py::object>(value));
        part->assign(data.begin(), data.end());
    }
    return md;
}

// The pixels, or the pixels and the metadata.
py::object picture_result(const gleamix::PlanarImage& p, bool metadata) {
    py::array pixels = to_array(p);
    if (!metadata) return pixels;
    return py::make_tuple(pixels, metadata_dict(p.metadata));
}


// ---- The calls -------------------------------------------------------------------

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
    py::object layer = py::none();  // the light alone, where asked for
};

// The mask= of a run: None, pixels as render takes them, or the path of a
// picture file, read at its own depth.
std::optional<gleamix::PlanarImage> mask_of(const py::object& given, unsigned threads) {
    if (given.is_none()) return std::nullopt;
    if (PyUnicode_Check(given.ptr()) || PyBytes_Check(given.ptr()) || py::hasattr(given, "__fspath__"))
        return gleamix::read_picture(path_of(given, "mask"), threads, gleamix::Depth::f32);
    return to_picture(as_pixel_array(given), threads);
}

PyResult render(const py::object& pixels, const py::tuple& settings_given, const py::object& threads,
                const py::object& mask_given, const py::object& layer_given) {
    const gleamix::Settings settings = make_settings(settings_given);
    const bool with_layer = flag_of(layer_given, "layer");
    const unsigned n = thread_count(threads);
    const py::array a = as_pixel_array(pixels);
    const auto height = static_cast<std::uint32_t>(a.shape(0)), width = static_cast<std::uint32_t>(a.shape(1));
    const gleamix::Depth given = depth_of(a), depth = gleamix::depth_of_run(settings, given);
    // Refused before the planes copied from the array and the array of the
    // result are made, which the render does not count.
    const std::uint64_t pixels_bytes = 3 * std::uint64_t{width} * height;
    // The layer's array, and its planes in the render, count too.
    const std::uint64_t arrays = with_layer ? 3 : 1;
    gleamix::check_render_fits(width, height, settings, n,
                               pixels_bytes * (gleamix::sample_bytes(given) + arrays * gleamix::sample_bytes(depth)) +
                                   (with_layer ? pixels_bytes * gleamix::sample_bytes(depth) : 0),
                               given);
    const std::optional<gleamix::PlanarImage> mask = mask_of(mask_given, n);
    py::array out = new_pixel_array(height, width, depth);
    std::optional<py::array> layer_out;
    if (with_layer) layer_out = new_pixel_array(height, width, depth);
    void* data = out.mutable_data();
    void* layer_data = layer_out ? layer_out->mutable_data() : nullptr;
    const gleamix::Result r = interruptible([&](gleamix::Progress* progress) {
        const gleamix::PlanarImage* masking = mask ? &*mask : nullptr;
        gleamix::Result result = with_layer ? gleamix::render_with_layer(to_picture(a, n), settings, n, progress, masking)
                                            : gleamix::render(to_picture(a, n), settings, n, progress, masking);
        store_pixels(result.picture, data, n);
        if (layer_data) store_pixels(result.layer, layer_data, n);
        return result;
    });
    PyResult result{std::move(out), r.level, r.darkest, r.brightest, r.flares};
    if (layer_out) result.layer = std::move(*layer_out);
    return result;
}

// The command line's whole run, file to file, the file's metadata kept.
PyResult flare_file(const py::object& source_given, const py::object& target_given, const py::tuple& settings_given,
                    const py::object& threads, const py::object& format, const py::object& quality,
                    const py::object& mask_given) {
    const std::string source = path_of(source_given, "source");
    const std::string target = path_of(target_given, "target");
    const gleamix::Settings settings = make_settings(settings_given);
    const unsigned n = thread_count(threads);
    const gleamix::WriteOptions options = write_options(quality);
    const gleamix::FileFormat f = output_format(format, target);
    const std::optional<gleamix::PlanarImage> mask = mask_of(mask_given, n);
    const gleamix::Result r = interruptible([&](gleamix::Progress* progress) {
        return gleamix::render_file(source, target, f, settings, options, n, progress, mask ? &*mask : nullptr);
    });
    return PyResult{py::none(), r.level, r.darkest, r.brightest, r.flares};
}


// The deepest a picture is read at: None for its file's own, else 8, 16 or 'float'.
gleamix::Depth depth_cap(const py::handle& given) {
    if (given.is_none()) return gleamix::Depth::f32;
    const std::string wanted = "None, 8, 16 or 'float'";
    if (PyUnicode_Check(given.ptr())) {
        if (std::string(py::str(given)) == "float") return gleamix::Depth::f32;
        throw py::value_error("max_depth must be " + wanted + ", not " + std::string(py::repr(given)));
    }
    const long long bits = whole_of(given, "max_depth", wanted);
    if (bits == 8) return gleamix::Depth::u8;
    if (bits == 16) return gleamix::Depth::u16;
    throw py::value_error("max_depth must be " + wanted + ", not " + std::to_string(bits));
}

py::object read(const py::object& path_given, const py::object& metadata, const py::object& max_depth) {
    const std::string path = path_of(path_given, "path");
    const bool with_metadata = flag_of(metadata, "metadata");
    const gleamix::Depth cap = depth_cap(max_depth);
    gleamix::PlanarImage p;
    {
        py::gil_scoped_release unlocked;
        p = gleamix::read_picture(path, 0, cap);
    }
    return picture_result(p, with_metadata);
}

py::object decode(const py::object& data, const py::object& metadata, const py::object& max_depth) {
    if (!PyBytes_Check(data.ptr())) throw py::type_error("data must be bytes, not " + type_name(data));
    const bool with_metadata = flag_of(metadata, "metadata");
    const gleamix::Depth cap = depth_cap(max_depth);
    const std::string bytes = py::bytes(data);
    gleamix::PlanarImage p;
    {
        py::gil_scoped_release unlocked;
        p = gleamix::decode_picture({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, "memory",
                                    cap);
    }
    return picture_result(p, with_metadata);
}

void write(const py::object& pixels, const py::object& path_given, const py::object& format,
           const py::object& quality, const py::object& metadata) {
    const std::string path = path_of(path_given, "path");
    const gleamix::WriteOptions options = write_options(quality);
    const gleamix::FileFormat f = output_format(format, path);
    const py::array a = as_pixel_array(pixels);
    gleamix::Metadata md = metadata_of(metadata);
    py::gil_scoped_release unlocked;
    gleamix::PlanarImage picture = to_picture(a, 0);
    picture.metadata = std::move(md);
    gleamix::write_picture(picture, path, f, options);
}

py::bytes encode(const py::object& pixels, const py::object& format, const py::object& quality,
                 const py::object& metadata) {
    const gleamix::WriteOptions options = write_options(quality);
    const gleamix::FileFormat f = format_named(text_of(format, "format"));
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
}

constexpr const char* module_doc = R"(Diffraction spikes for the bright points of a picture.

Pictures are numpy arrays of shape (height, width, 3), red, green and blue,
row 0 at the top: what numpy.asarray gives for a Pillow RGB image.  Their
dtype is their depth: uint8 levels 0..255, uint16 levels 0..65535, or float32
samples, 0..1 for a render (NaN and infinities taken as 0; a picture whose
largest value exceeds 1 is taken as scaled by it).  A render keeps its
pixels' depth, and read and write their files'.  Any strides are accepted (views, slices, transposes); the array is
never changed.  The results are the bytes the gleamix command writes for the
same picture and settings, on any machine and any number of threads.

Every call releases the GIL while it works, so Python threads run in
parallel.  Ctrl-C (a notebook's interrupt) stops a render or flare_file at
once with KeyboardInterrupt, and flare_file then writes nothing.  Failures
to read or write raise gleamix.Error with the command's message; bad
arguments raise ValueError.)";

void add_error(py::module_& m) {
    // Static because the translator below is a plain function that cannot capture, yet needs this
    // object for as long as the module is in use. The base class lets callers that catch
    // RuntimeError catch it too.
    static py::exception<gleamix::Error> error(m, "Error", PyExc_RuntimeError);
    error.doc() = "A picture could not be read, written or rendered; the message is the gleamix command's.";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // An exception of another type leaves this function again, which is how pybind11
            // learns that it should try its other translators.
            if (p) std::rethrow_exception(p);
        } catch (const gleamix::Error& e) {
            error(message_of(e).c_str());
        }
    });
}

void add_result(py::module_& m) {
    py::class_<PyResult>(m, "Result", "What render found and made.")
        .def_readonly("pixels", &PyResult::pixels,
                      "The flared picture, (height, width, 3) at the run's depth; None from flare_file.")
        .def_readonly("level", &PyResult::level, "The percentile level, 0.001 to 1: pixels above it got a flare.")
        .def_readonly("darkest", &PyResult::darkest, "The smallest HSL lightness in the picture, 0 to 1.")
        .def_readonly("brightest", &PyResult::brightest, "The largest HSL lightness in the picture, 0 to 1.")
        .def_readonly("flares", &PyResult::flares, "How many flares were drawn: pixels, or in star mode stars, that got one (0 when spikes is 0).")
        .def_readonly("layer", &PyResult::layer,
                      "The flares' light alone on black, like pixels, from render(layer=True); else None.  The\n"
                      "pixels plus the layer, clipped at white, are the result's pixels (for a negative\n"
                      "intensity the layer holds the darkening: subtract it, clipped at black).")
        // Picklable, so that a result can come back from another process (Dask, multiprocessing).
        .def(py::pickle(
            [](const PyResult& r) {
                return py::make_tuple(r.pixels, r.level, r.darkest, r.brightest, r.flares, r.layer);
            },
            [](const py::tuple& t) {
                if (t.size() != 5 && t.size() != 6) throw py::value_error("not a pickled gleamix.Result");
                return PyResult{t[0], t[1].cast<double>(), t[2].cast<double>(), t[3].cast<double>(),
                                t[4].cast<std::uint64_t>(), t.size() == 6 ? py::object(t[5]) : py::none()};
            }))
        .def("__repr__", [](const PyResult& r) {
            return "<gleamix.Result level=" + describe_value(r.level) + " darkest=" + describe_value(r.darkest) +
                   " brightest=" + describe_value(r.brightest) + " flares=" + std::to_string(r.flares) + ">";
        });
}

constexpr const char* depth_doc =
    "\nThe array's dtype is the file's depth: uint8 for at most 8 bits a sample, uint16\n"
    "for 9 to 16 (other ranges scaled to 0..65535), float32 for floats as stored (NaN\n"
    "and infinities included; a render takes them as 0, and values up to the largest\n"
    "as 0..1 where it exceeds 1).  max_depth (8, 16 or 'float') reads a deeper file\n"
    "at that depth instead, as the command line does for an output that holds no more.\n";

constexpr const char* metadata_doc =
    "\nWith metadata=True, returns (pixels, metadata): the file's colour profile, Exif\n"
    "and XMP as a dict of bytes {'icc', 'exif', 'xmp'}, each empty when the file has\n"
    "none.  Give it to write or encode to carry it to the output, as the command does.";

// ---- The module's functions ------------------------------------------------------

// Python's side of every public function: binds the arguments to the
// signature, gathers the settings into one tuple and calls the part above.
// Made as Python functions of the module, they pickle by name, so that they
// can be sent to other processes (Dask's client.map(gleamix.flare_file, ...)).
constexpr const char* public_functions = R"python(
import difflib as _difflib
import inspect as _inspect


def _argument_error(name, reason, given, names):
    unknown = [k for k in given if k not in names]
    close = _difflib.get_close_matches(unknown[0], names, 1) if unknown else []
    hint = f" (did you mean {close[0]!r}?)" if close else ""
    if not names:
        return f"{name}() {reason}{hint}; it takes no arguments"
    listed = ", ".join(names[:-1]) + " and " + names[-1] if len(names) > 1 else names[0]
    return f"{name}() {reason}{hint}; its arguments are {listed}"


def _public(name, part, parameters, doc, settings):
    signature = _inspect.Signature(parameters)
    names = list(signature.parameters)

    def call(*args, **kwargs):
        try:
            bound = signature.bind(*args, **kwargs)
        except TypeError as e:
            raise TypeError(_argument_error(name, str(e), kwargs, names)) from None
        bound.apply_defaults()
        values, at = [], None
        for key, value in bound.arguments.items():
            if key in settings:
                at = len(values) if at is None else at
            else:
                values.append(value)
        if at is not None:
            values.insert(at, tuple(bound.arguments[key] for key in settings))
        return part(*values)

    call.__name__ = call.__qualname__ = name
    call.__module__ = __name__
    call.__doc__ = doc
    call.__signature__ = signature
    return call
)python";

struct Parameter {
    const char* name;
    std::optional<py::object> default_value = std::nullopt;  // none: the argument must be given
    bool keyword_only = false;
};

// The function `name` of the module: `part` called with its arguments in the
// order of `before`, the settings gathered in one tuple (when `settings`),
// then `after`.  The command line's positional settings come after `before`,
// and may be given by position; any later setting is a keyword after all.
template <class Part>
void define(py::module_& m, const char* name, Part&& part, const std::string& doc, std::vector<Parameter> before,
            bool settings = false, std::vector<Parameter> after = {}) {
    const py::object kinds = py::module_::import("inspect").attr("Parameter");
    std::vector<Parameter> all = std::move(before), by_name;
    py::list names;
    for (std::size_t k = 0; settings && k < gleamix::all_settings.size(); ++k) {
        const gleamix::SettingInfo& info = *gleamix::all_settings[k];
        const py::object value = default_of(info);
        const bool positional = k < gleamix::positional_settings;
        (positional ? all : by_name).push_back({info.name, value, !positional});
        names.append(info.name);
    }
    all.insert(all.end(), after.begin(), after.end());
    all.insert(all.end(), by_name.begin(), by_name.end());
    py::list parameters;
    for (const Parameter& p : all) {
        const py::object kind = kinds.attr(p.keyword_only ? "KEYWORD_ONLY" : "POSITIONAL_OR_KEYWORD");
        parameters.append(kinds(p.name, kind, py::arg("default") = p.default_value.value_or(kinds.attr("empty"))));
    }
    m.attr(name) = m.attr("_public")(name, py::cpp_function(std::forward<Part>(part)), parameters, doc, names);
}

// The settings' part of the docstring of every function that takes them.
std::string settings_doc(const char* threads) {
    return "\nSettings, by name or in this order:\n" + gleamix_python::settings_doc("  ") + "\n" + threads;
}

constexpr const char* threads_doc =
    "threads: how many threads to use; None (the default) for every CPU this\n"
    "process may use.";

constexpr const char* layer_doc =
    "\nlayer: also give the flares' light alone on black, of the pixels' shape and\n"
    "dtype, to add onto another picture (a starless one, say): the pixels plus it,\n"
    "clipped at white, are the flared pixels exactly (with a negative intensity it\n"
    "holds the darkening, to subtract, clipped at black).";

void add_run_functions(py::module_& m) {
    const py::object none = py::none(), no = py::bool_(false);
    const std::string mask_doc =
        "mask, None or a picture of the same size (pixels as these take, or a file's\n"
        "path), scales each flare by its lightness at the flare's centre pixel.\n";
    define(m, "render", &render,
           "Adds the flares and returns a Result: the new pixels, the level and the\n"
           "lightness range the command prints, and the number of flares.  The pixels\n"
           "are of the run's depth: the given pixels' dtype (uint8, uint16 or float32),\n"
           "unless depth names another (8, 16 or 'float').  With layer=True the Result's\n"
           "layer holds the light alone.\n" + mask_doc + settings_doc(threads_doc) + layer_doc,
           {{"pixels"}}, true, {{"threads", none}, {"mask", none, true}, {"layer", no, true}});
    define(
        m, "add_flares",
        [](const py::object& pixels, const py::tuple& settings, const py::object& threads, const py::object& mask,
           const py::object& layer) -> py::object {
            PyResult r = render(pixels, settings, threads, mask, layer);
            if (r.layer.is_none()) return r.pixels;
            return py::make_tuple(r.pixels, r.layer);
        },
        "Returns a new (height, width, 3) array with the flares added, of the run's\n"
        "depth: the pixels' own dtype (uint8, uint16 or float32) unless depth names\n"
        "another; with layer=True, (pixels, layer).\n" + mask_doc + settings_doc(threads_doc) + layer_doc,
        {{"pixels"}}, true, {{"threads", none}, {"mask", none, true}, {"layer", no, true}});
    define(m, "flare_file", &flare_file,
           "Reads `source`, adds the flares and writes `target`: the command line's run,\n"
           "with the same bytes, the file's colour profile and metadata kept.  Returns a\n"
           "Result without pixels.  format and quality are write's.\n" + mask_doc + settings_doc(threads_doc),
           {{"source"}, {"target"}}, true,
           {{"threads", none, true}, {"format", none, true}, {"quality", py::int_(95), true}, {"mask", none, true}});
}

// write's docstring, its lists of formats from their table.
std::string write_doc() {
    std::string extensions, keeping;
    for (const gleamix::FormatInfo& f : gleamix::file_formats()) {
        if (!f.write) continue;
        for (const std::string_view e : f.extensions) {
            extensions.append(extensions.empty() ? "'" : ", '").append(e).append("'");
        }
        if (f.metadata) keeping.append(keeping.empty() ? "" : ", ").append(f.title);
    }
    const std::string text =
        "Writes the picture safely: a temporary file replaces `path` only once complete; '-' writes standard "
        "output.  format is the extension of a format gleamix writes, in any case (" + extensions +
        "), or None for the one the name asks for (TGA for no image format's extension).  quality, 1 to 100, is "
        "the JPEG and WebP quality.  metadata, as read gives it, is stored where the format can hold it (" +
        keeping + "); a broken profile or Exif, or more than the format has room for, is left out.";
    return py::str(py::module_::import("textwrap").attr("fill")(text, 76));
}

void add_file_functions(py::module_& m) {
    const py::object none = py::none(), no = py::bool_(false);
    define(m, "read", &read,
           "Reads a " + gleamix::read_titles(" or ") + " file (recognised by content) as a\n"
           "(height, width, 3) array at the file's depth; '-' reads standard input.\n" + depth_doc + metadata_doc,
           {{"path"}, {"metadata", no, true}, {"max_depth", none, true}});
    define(m, "decode", &decode,
           "The picture of a " + gleamix::read_titles(" or ") + " file held in bytes.\n" + depth_doc + metadata_doc,
           {{"data"}, {"metadata", no, true}, {"max_depth", none, true}});
    define(m, "write", &write,
           write_doc(),
           {{"pixels"}, {"path"}, {"format", none, true}, {"quality", py::int_(95), true}, {"metadata", none, true}});
    define(m, "encode", &encode, "The bytes of the file write would store.",
           {{"pixels"}, {"format", py::str("png")}, {"quality", py::int_(95), true}, {"metadata", none, true}});
}

void add_settings(py::module_& m) {
    define(m, "available_threads", [] { return gleamix::available_threads(); },
           "The number of CPUs this process may run on: what threads=None uses.", {});
    define(m, "memory_available", [] { return gleamix::memory_available(); },
           "The bytes this process may still take now: the least room its address-space\n"
           "and data limits, its control group and the machine's available memory leave.\n"
           "A render or flare_file that cannot fit is refused at once with gleamix.Error.",
           {});
    py::dict defaults;
    for (const gleamix::SettingInfo* info : gleamix::all_settings) defaults[info->name] = default_of(*info);
    m.attr("DEFAULTS") = defaults;
}

}  // namespace

PYBIND11_MODULE(gleamix, m) {
    m.doc() = module_doc;
    m.attr("__version__") = GLEAMIX_VERSION;
    py::exec(public_functions, m.attr("__dict__"));
    add_error(m);
    add_result(m);
    add_run_functions(m);
    add_file_functions(m);
    add_settings(m);
}
