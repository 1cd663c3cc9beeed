// Routes of senvora-view. Replies are small JSON documents written here;
// requests carry their arguments in the query string.
#include "server.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <sys/stat.h>

#include "connection_guard.h"
#include "jpeg_codec.h"
#include "json_out.h"
#include "numbers.h"
#include "page_files.h"
#include "pixel_probe.h"
#include "png_writer.h"
#include "preview_encoder.h"

namespace senvora_view {
namespace {

// Answers the viewer's HTTP requests by calling the camera worker, its recorder and the preview
// encoder, and turns their results into JSON, images or raw bytes. The constructor settles the
// token and registers the routes; bind() then fixes the port that url() prints, and serve() runs
// until stop(). Each request passes the pre-routing checks first, and most POST handlers also ask
// holder_ whether this client may control the camera. Frames arrive as shared pointers to const
// copies, so a handler can keep reading one while newer frames come in. Handlers run in parallel,
// so the histogram cache has its own mutex.
const char kTokenCookie[] = "senvora_view_token";

using tool::jsonString;

// A recording's state as GET /api/record answers it (docs/viewer.md).
std::string recordJson(const RecordState& r) {
    // The member "frames" carries RecordState::written, so it leaves out dropped frames, which
    // have their own member. Path and message are free text and must go through jsonString; the
    // numbers and booleans can be pasted in directly.
    return "{\"recording\":" + std::string(r.recording ? "true" : "false") + ",\"path\":" + jsonString(r.path) +
           ",\"frames\":" + std::to_string(r.written) + ",\"dropped\":" + std::to_string(r.dropped) +
           ",\"bytes\":" + std::to_string(r.bytes) + ",\"width\":" + std::to_string(r.width) +
           ",\"height\":" + std::to_string(r.height) + ",\"message\":" + jsonString(r.message) + "}";
}

// The library's recording of the board as GET /api/board-record answers
// it (docs/viewer.md): bytes is the file's size now.
std::string boardRecordJson(const CameraStatus& st) {
    struct stat sb{};
    long long bytes = 0;
    // The size is asked from the file system at each request, so it grows while the library
    // writes. It stays 0 when no file is named or stat fails, which keeps the reply well-formed
    // before a file exists.
    if (!st.boardRecordFile.empty() && ::stat(st.boardRecordFile.c_str(), &sb) == 0) bytes = sb.st_size;
    return "{\"recording\":" + std::string(st.boardRecording ? "true" : "false") +
           ",\"armed\":" + std::string(st.boardRecordArmed ? "true" : "false") +
           ",\"path\":" + jsonString(st.boardRecordFile) + ",\"bytes\":" + std::to_string(bytes) +
           ",\"message\":" + jsonString(st.boardRecordMessage) + "}";
}

// An operation's JSON reply; extra holds further ",name:value" members.
std::string jsonResult(const OpResult& r, const std::string& extra = "") {
    // extra is pasted in unescaped just before the closing brace, so it must start with a comma
    // and be valid JSON by itself: ",\"value\":18" turns {...,"message":""} into
    // {...,"message":"","value":18}.
    std::ostringstream o;
    o << "{\"ok\":" << (r.ok ? "true" : "false") << ",\"status\":" << jsonString(r.status)
      << ",\"message\":" << jsonString(r.message) << extra << "}";
    return o.str();
}

// Sends body as an uncached JSON reply with HTTP status code.
void replyJson(httplib::Response& res, const std::string& body, int code = 200) {
    res.status = code;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/json");
}

// Sends a failed operation's reply with message and HTTP status code.
void refuse(httplib::Response& res, int code, const std::string& message) {
    // Only the message is filled in; "ok" and "status" go out as OpResult initialises them, so
    // this relies on a fresh OpResult meaning failure.
    OpResult r;
    r.message = message;
    replyJson(res, jsonResult(r), code);
}

// A whole number parameter within [lo, hi] (the tool's number rule).
bool numberParam(const httplib::Request& req, const char* name, long long lo, long long hi, long long& out) {
    // An absent parameter and a malformed one both give false. A caller with an optional parameter
    // must therefore test has_param itself first and give out a default beforehand, as
    // /api/preview does.
    if (!req.has_param(name)) return false;
    return tool::parseNumber(req.get_param_value(name), lo, hi, out);
}

// A parameter that is exactly "1" (true) or "0" (false); false for
// anything else, absent included.
bool flagParam(const httplib::Request& req, const char* name, bool& out) {
    // An absent parameter becomes "", which fails the test below just as "true" or "01" does. out
    // is written only on success.
    std::string v = req.has_param(name) ? req.get_param_value(name) : "";
    if (v != "0" && v != "1") return false;
    out = v == "1";
    return true;
}

// Gives "" when the header is absent, since cpp-httplib returns an empty default.
// /api/take-control refuses that value, because an empty holder stands for nobody.
std::string clientOf(const httplib::Request& req) { return req.get_header_value("X-Senvora-Client"); }

// senvora_SERIAL_FRAME.EXT, the serial reduced to characters safe in file names.
std::string snapshotName(const CameraStatus& st, const FrameCopy& f, const char* ext) {
    // Serial AB12 with frame 42 and "png" gives senvora_AB12_42.png; when the reduced serial is
    // empty its underscore goes too, giving senvora_42.png. snprintf cuts a name that would exceed
    // buf instead of writing past it.
    const std::string serial = tool::serialFileName(st.serial);
    char buf[160];
    std::snprintf(buf, sizeof buf, "senvora_%s%s%llu.%s", serial.c_str(), serial.empty() ? "" : "_",
                  static_cast<unsigned long long>(f.number), ext);
    return buf;
}

// The headers that tell the page which frame an image shows.
void frameHeaders(httplib::Response& res, const FrameCopy& f) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame-Seq", std::to_string(f.seq));
    res.set_header("X-Frame-Number", std::to_string(f.number));
    res.set_header("X-Frame-Time", std::to_string(f.time));
    // This is the frame's size from its configuration, not the length of the reply's body: a
    // preview's body is a JPEG of another size.
    res.set_header("X-Frame-Bytes", std::to_string(f.cfg.u32Size));
}

}  // namespace

// Makes the token (when the address is not loopback) and the routes.
// Main thread.
ViewServer::ViewServer(const Options& opt, CameraWorker& camera)
    : opt_(opt), camera_(camera), http_(new GuardedServer), previews_(new PreviewEncoder(opt.quality)) {
    // An empty token_ is what later selects the Host check instead of the token check. It is set
    // before any request can arrive and not changed in this file afterwards, so handlers read it
    // without a lock.
    if (opt.needToken) token_ = makeToken();
    // One pool thread per open connection (a browser keeps up to six open
    // for 5 s), under the bounds of connection_guard.h.
    // Headers and image go out in separate writes: without this, Nagle's
    // wait for the client's delayed ACK adds some 40 ms to every image.
    http_->set_tcp_nodelay(true);
    // Requests carry their arguments in the URL; no body needs more.
    http_->set_payload_max_length(64 * 1024);
    // Must come before serving starts: postRoutes_ is filled without a lock, and the pool threads
    // only look paths up in it.
    routes();
}

// Defined here, where the includes make GuardedServer and PreviewEncoder complete types, which a
// smart pointer needs in order to delete what it owns.
ViewServer::~ViewServer() = default;

// See the header: port 0 binds any free port.
bool ViewServer::bind() {
    if (opt_.port == 0) {
        // bind_to_any_port returns the port the system chose, or a negative number on failure.
        // port_ keeps the real port, since opt_.port is still 0 in this case and would make url()
        // useless.
        port_ = http_->bind_to_any_port(opt_.host.c_str());
        if (port_ > 0) return true;
    } else if (http_->bind_to_port(opt_.host.c_str(), opt_.port)) {
        port_ = opt_.port;
        return true;
    }
    std::fprintf(stderr,
                 "senvora-view: cannot serve %s:%d: %s (pick another --port, or an address of this machine)\n",
                 opt_.host.c_str(), opt_.port, std::strerror(errno));
    return false;
}

// Blocks the calling thread until stop() is called, and needs a bind() that returned true before
// it.
void ViewServer::serve() { http_->listen_after_bind(); }

// Meant to be called while another thread is inside serve(), which then returns.
void ViewServer::stop() { http_->stop(); }

// The URL to print: the host name for 0.0.0.0 and ::, the token appended.
std::string ViewServer::url() const {
    std::string host = opt_.host;
    if (host == "0.0.0.0" || host == "::") {
        char name[256] = "";
        // A wildcard address is good for binding but names no machine that another computer could
        // open. The buffer starts zeroed and the call gets one byte less than its size, so name
        // stays terminated even if the host name is cut. An empty name leads to the THIS-HOST
        // placeholder.
        gethostname(name, sizeof name - 1);
        host = name[0] ? name : "THIS-HOST";
    }
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string u = "http://" + host + ":" + std::to_string(port_) + "/";
    // The token goes in unescaped, here and in the cookie below, so makeToken must keep to
    // characters that both a URL query and a cookie value allow.
    if (!token_.empty()) u += "?token=" + token_;
    return u;
}

// Registers the access check and every route. Handlers run on cpp-httplib's
// pool threads, one per connection.
void ViewServer::routes() {
    httplib::Server& s = *http_;

    // Runs before route lookup for every request, the page's files included. Handled ends the
    // request with the response as it stands; Unhandled lets cpp-httplib go on to the routes. A
    // new route is therefore covered by these checks without doing anything itself.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (token_.empty()) {
            if (req.get_header_value_count("Host") != 1 || !loopbackHostHeader(req.get_header_value("Host"))) {
                refuse(res, 403,
                       "senvora-view serves this machine only; open it as http://127.0.0.1:PORT/ "
                       "(or start it with --listen to serve others)");
                return httplib::Server::HandlerResponse::Handled;
            }
        } else {
            // The first source present is the only one compared: parameter, then header, then
            // cookie. An outdated ?token= in a bookmark is thus refused even when the browser also
            // holds a valid cookie.
            std::string given = req.has_param("token") ? req.get_param_value("token")
                                : req.has_header("X-Senvora-Token")
                                    ? req.get_header_value("X-Senvora-Token")
                                    : cookieValue(req.get_header_value("Cookie"), kTokenCookie);
            if (!sameSecret(given, token_)) {
                res.status = 403;
                res.set_content(
                    "senvora-view: the access token is missing or wrong. Open the URL that senvora-view "
                    "printed at start; it carries ?token=...\n",
                    "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        // Only the header's presence counts, not its value. An HTML form cannot set it, and a
        // script from another origin may send it only after a CORS preflight, which no route here
        // grants. New operations that change something should be POST routes to get this check.
        if (req.method == "POST" && !req.has_header("X-Senvora-Request")) {
            refuse(res, 403, "requests that change the camera come from the viewer's page only");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST" && !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
            // Reached only after the access checks above, so handlers run from here are guarded
            // like the others. The path must match a registered one exactly; otherwise the answer
            // is 404.
            auto route = postRoutes_.find(req.path);
            if (route == postRoutes_.end()) res.status = 404;
            else route->second(req, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // The page's files.
    auto page = [this](const char* path) {
        return [this, path](const httplib::Request& req, httplib::Response& res) {
            // The table ends at an entry whose path is null. The lambda keeps just the pointer
            // path, so callers must pass strings that outlive the server, as the literals below
            // do.
            for (const PageFile* f = kPageFiles; f->path; ++f)
                if (std::strcmp(f->path, path) == 0) {
                    res.set_content(reinterpret_cast<const char*>(f->data), f->size, f->type);
                    res.set_header("Cache-Control", "no-cache");
                    // Scripts and styles are accepted only as files from this server, so inline
                    // script or style blocks in the page would not run or apply. Images may also
                    // come from blob: and data: URLs.
                    res.set_header("Content-Security-Policy",
                                   "default-src 'self'; img-src 'self' blob: data:; style-src 'self'");
                    res.set_header("X-Content-Type-Options", "nosniff");
                    // The pre-routing handler has already accepted this token. Storing it as a
                    // cookie lets the requests that follow, for scripts, styles and images, pass
                    // without ?token= in their URLs. HttpOnly keeps it from page scripts, and
                    // SameSite=Strict from requests started by other sites.
                    if (!token_.empty() && req.has_param("token"))
                        res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + token_ +
                                                         "; Path=/; HttpOnly; SameSite=Strict");
                    return;
                }
            res.status = 404;
        };
    };
    // An entry in kPageFiles is not served until it has a line here as well; a line without an
    // entry answers 404.
    s.Get("/", page("/index.html"));
    s.Get("/index.html", page("/index.html"));
    s.Get("/viewer.js", page("/viewer.js"));
    s.Get("/extras.js", page("/extras.js"));
    s.Get("/viewer.css", page("/viewer.css"));

    s.Get("/api/status", [this](const httplib::Request& req, httplib::Response& res) {
        std::string client = clientOf(req);
        // A status poll also reports the client to holder_, before the holder is read below, so
        // the reply already takes this poll into account.
        holder_.seen(client);
        CameraStatus st = camera_.status();
        std::string holder = holder_.holder();
        std::ostringstream o;
        const SenvoraCfg& c = st.cfg;
        // The one-byte fields are cast to int because a stream prints an unsigned char as a
        // character: a pixelBytes of 1 would otherwise go out as a control byte and break the
        // JSON.
        o << "{\"state\":" << jsonString(st.state) << ",\"banner\":" << jsonString(st.banner)
          << ",\"bannerKind\":" << jsonString(st.bannerKind) << ",\"board\":" << st.boardIndex
          << ",\"serial\":" << jsonString(st.serial) << ",\"usbType\":" << st.usbType
          << ",\"running\":" << (st.running ? "true" : "false") << ",\"trigger\":" << (st.trigger ? "true" : "false")
          << ",\"width\":" << c.u32Width << ",\"height\":" << c.u32Height << ",\"pictureWidth\":" << pictureWidth(c)
          << ",\"format\":" << jsonString(formatName(c.emImageFmtMode)) << ",\"pixelBytes\":" << int(c.u8PixelBytes)
          << ",\"pixelBits\":" << int(c.u8PixelBits) << ",\"i2cAddr\":" << c.u32I2cAddr
          << ",\"i2cMode\":" << int(c.emI2cMode) << ",\"bayer\":" << jsonString(bayerName(camera_.bayer()))
          << ",\"framesRead\":" << st.framesRead << ",\"frameNumber\":" << st.lastNumber
          << ",\"frameTime\":" << st.lastTime << ",\"fps\":" << st.fps
          << ",\"delivered\":" << st.stats.u64FramesDelivered << ",\"lost\":" << st.stats.u64FramesLost
          << ",\"bytesReceived\":" << st.stats.u64BytesReceived << ",\"controlsVersion\":" << st.controlsVersion
          << ",\"errors\":{";
        bool first = true;
        for (const auto& e : st.errors) {
            o << (first ? "" : ",") << jsonString(e.first) << ":" << e.second;
            first = false;
        }
        // The holder's identity is not sent, only its relation to the asker: "free", "you" or
        // "other".
        o << "},\"control\":" << jsonString(holder.empty() ? "free" : holder == client ? "you" : "other") << "}";
        replyJson(res, o.str());
    });

    s.Get("/api/preview", [this](const httplib::Request& req, httplib::Response& res) {
        long long w = 0, h = 0, after = 0;
        // All three parameters are optional and keep 0 when absent, but one that is present and
        // malformed is refused instead of being taken as 0.
        if ((req.has_param("w") && !numberParam(req, "w", 0, 65535, w)) ||
            (req.has_param("h") && !numberParam(req, "h", 0, 65535, h)) ||
            (req.has_param("after") && !numberParam(req, "after", 0, INT64_MAX, after)))
            return refuse(res, 400, "a preview takes w and h (0..65535, 0: full size) and after (a copy number)");
        // This may hold the pool thread while it waits for a copy newer than after. A client can
        // pass the X-Frame-Seq of its last image here to get each frame once; if nothing newer
        // comes, the reply is a 204 without frame headers.
        std::shared_ptr<const FrameCopy> f = camera_.waitFrame(static_cast<Uint64>(after), 1000);
        if (!f) {
            res.status = 204;
            res.set_header("Cache-Control", "no-store");
            return;
        }
        std::shared_ptr<const PreviewImage> img = previews_->get(*f, camera_.bayer(), static_cast<int>(w),
                                                                 static_cast<int>(h));
        // Set before img is tested, so that even a 204 for a frame without a preview names its
        // X-Frame-Seq, and a client can ask for the next frame instead of this one again.
        frameHeaders(res, *f);
        if (!img) {
            res.status = 204;  // no picture, or dropped while encoding is at its share
            return;
        }
        res.set_header("X-Preview-Width", std::to_string(img->width));
        res.set_header("X-Preview-Height", std::to_string(img->height));
        res.set_content(img->jpeg, "image/jpeg");
    });

    s.Get("/api/histogram", [this](const httplib::Request&, httplib::Response& res) {
        std::shared_ptr<const FrameCopy> f = camera_.latest();
        // Read once, so that the filter used for the computation is the one stored as the cache
        // key, even if /api/bayer changes it meanwhile.
        Bayer bayer = camera_.bayer();
        // Every page asks twice a second: one histogram per frame and filter.
        std::lock_guard<std::mutex> lock(histogramMutex_);
        // The lock is held during the computation too: a second page asking for the same frame
        // waits and then gets the finished text instead of computing it again.
        if (f && f->seq == histogramSeq_ && bayer == histogramBayer_) return replyJson(res, histogramJson_);
        Histogram h;
        // Having no frame or no picture is a normal answer with an empty channel list, not an
        // error, and it leaves the cached histogram as it was.
        if (!f || !histogramOf(*f, bayer, h)) return replyJson(res, "{\"channels\":[]}");
        std::ostringstream o;
        o << "{\"seq\":" << f->seq << ",\"number\":" << f->number << ",\"range\":" << h.range << ",\"channels\":[";
        for (int ch = 0; ch < h.channels; ++ch) {
            o << (ch ? "," : "") << "{\"name\":" << jsonString(h.names[ch]) << ",\"min\":" << h.min[ch]
              << ",\"max\":" << h.max[ch] << ",\"mean\":" << h.mean[ch] << ",\"bins\":[";
            for (int b = 0; b < 256; ++b) o << (b ? "," : "") << h.bins[ch][b];
            o << "]}";
        }
        o << "]}";
        // The text and both its keys change together under the lock; updating only some of them
        // would serve one frame's histogram as another's.
        histogramJson_ = o.str();
        histogramSeq_ = f->seq;
        histogramBayer_ = bayer;
        replyJson(res, histogramJson_);
    });

    s.Get("/api/controls", [this](const httplib::Request&, httplib::Response& res) {
        std::ostringstream o;
        // The declarations come from the script's run on the board: none
        // before the first open ("loaded" false).
        o << "{\"script\":" << jsonString(opt_.controlFile)
          << ",\"loaded\":" << (camera_.status().controlsVersion > 0 ? "true" : "false") << ",\"controls\":[";
        bool first = true;
        for (const ControlInfo& c : camera_.controls()) {
            o << (first ? "" : ",") << "{\"func\":" << jsonString(c.func) << ",\"name\":" << jsonString(c.name)
              << ",\"min\":" << c.min << ",\"max\":" << c.max << ",\"step\":" << c.step << ",\"default\":" << c.def
              << ",\"value\":" << c.value << ",\"applied\":" << (c.applied ? "true" : "false") << "}";
            first = false;
        }
        o << "]}";
        replyJson(res, o.str());
    });

    s.Get("/api/boards", [this](const httplib::Request& req, httplib::Response& res) {
        // Only the presence of rescan counts, so rescan=0 asks for a rescan as well.
        std::vector<BoardEntry> boards = camera_.boards(req.has_param("rescan"));
        std::ostringstream o;
        o << "{\"open\":" << camera_.status().boardIndex << ",\"boards\":[";
        for (size_t i = 0; i < boards.size(); ++i)
            o << (i ? "," : "") << "{\"index\":" << boards[i].index << ",\"serial\":" << jsonString(boards[i].serial)
              << "}";
        o << "]}";
        replyJson(res, o.str());
    });

    auto snapshot = [this](bool png) {
        return [this, png](const httplib::Request&, httplib::Response& res) {
            std::shared_ptr<const FrameCopy> f = camera_.waitFrame(0, 0);
            if (!f) return refuse(res, 404, "no frame yet: start the stream first");
            CameraStatus st = camera_.status();
            std::string body;
            if (png) {
                if (!framePng(*f, body))
                    return refuse(res, 409, "this frame has no picture (statistics, or a JPEG that does not decode): "
                                            "take Snapshot raw instead");
            } else {
                // The frame's bytes go out unconverted, so this also works for frames that
                // framePng refuses.
                body.assign(reinterpret_cast<const char*>(f->data.data()), f->data.size());
            }
            frameHeaders(res, *f);
            // The name is placed between quotes without escaping, which holds because snapshotName
            // reduces the serial first.
            res.set_header("Content-Disposition",
                           "attachment; filename=\"" + snapshotName(st, *f, png ? "png" : "raw") + "\"");
            res.set_content(body, png ? "image/png" : "application/octet-stream");
        };
    };
    s.Get("/api/snapshot.png", snapshot(true));
    s.Get("/api/snapshot.raw", snapshot(false));

    // A POST route. Requests carry their arguments in the URL: a POST
    // without Content-Length (nor chunked) has an empty body and is served
    // from the pre-routing handler at once, not after waiting for the peer
    // to close.
    auto post = [this, &s](const char* path, httplib::Server::Handler handler) {
        // Registered twice so that a POST reaches the same handler with or without a body. A route
        // added through s.Post alone would answer 404 to a POST that has neither Content-Length
        // nor chunked encoding.
        postRoutes_[path] = handler;
        s.Post(path, handler);
    };

    // Operations: only from the browser that holds control.
    auto op = [this](std::function<void(const httplib::Request&, httplib::Response&)> body) {
        return [this, body](const httplib::Request& req, httplib::Response& res) {
            // Checked at every request and before the parameters are looked at, so a browser that
            // loses control is refused from its next operation on.
            if (!holder_.mayControl(clientOf(req)))
                return refuse(res, 409,
                              "another browser holds control of this camera; press 'Take control' to take it over");
            body(req, res);
        };
    };
    // Not wrapped in op: a browser without control must be able to ask for it. take() is called
    // without asking the present holder.
    post("/api/take-control", [this](const httplib::Request& req, httplib::Response& res) {
        std::string client = clientOf(req);
        if (client.empty()) return refuse(res, 400, "the request names no client");
        holder_.take(client);
        OpResult r;
        r.ok = true;
        r.message = "you hold control";
        replyJson(res, jsonResult(r));
    });
    post("/api/control", op([this](const httplib::Request& req, httplib::Response& res) {
        long long v = 0;
        if (!req.has_param("func") || !numberParam(req, "value", INT64_MIN, INT64_MAX, v))
            return refuse(res, 400, "a control needs func and a whole-number value");
        // Only what the script's controls table declares: any other name
        // would call whatever global the script's interpreter holds.
        std::string func = req.get_param_value("func");
        std::vector<ControlInfo> declared = camera_.controls();
        if (std::none_of(declared.begin(), declared.end(), [&](const ControlInfo& c) { return c.func == func; }))
            return refuse(res, 404,
                          "the control script declares no control '" + func +
                              "'; the page's sliders (GET /api/controls) list those it does");
        replyJson(res, jsonResult(camera_.setControl(func, v)));
    }));
    post("/api/register", op([this](const httplib::Request& req, httplib::Response& res) {
        long long dev = 0, reg = 0, mode = 0, value = 0;
        if (!numberParam(req, "dev", 0, 0xFF, dev) || !numberParam(req, "reg", 0, 0xFFFF, reg) ||
            !numberParam(req, "mode", 0, 4, mode))
            return refuse(res, 400, "a register access needs dev (0..0xFF), reg (0..0xFFFF) and mode (0..4)");
        std::string opName = req.get_param_value("op");
        if (opName != "read" && opName != "write")
            return refuse(res, 400, "a register access needs op=read or op=write");
        bool write = opName == "write";
        if (write && !numberParam(req, "value", 0, 0xFFFFFFFFLL, value))
            return refuse(res, 400, "a register write needs a value (0..0xFFFFFFFF)");
        Uint32 v = static_cast<Uint32>(value);
        // v serves both ways: for a write it is the value sent, for a read it starts at 0 and
        // receives the result. The reply is built in a separate statement because, within one
        // expression, v could be turned into text before the read had filled it.
        OpResult r = write ? camera_.writeRegister(Uint32(dev), Uint32(reg), int(mode), v)
                           : camera_.readRegister(Uint32(dev), Uint32(reg), int(mode), v);
        replyJson(res, jsonResult(r, ",\"value\":" + std::to_string(v)));
    }));
    post("/api/stream", op([this](const httplib::Request& req, httplib::Response& res) {
        bool run = false;
        if (!flagParam(req, "run", run)) return refuse(res, 400, "the stream needs run=1 (start) or run=0 (stop)");
        replyJson(res, jsonResult(camera_.setRunning(run)));
    }));
    post("/api/trigger", op([this](const httplib::Request& req, httplib::Response& res) {
        bool on = false;
        if (!flagParam(req, "on", on)) return refuse(res, 400, "the trigger mode needs on=1 or on=0");
        replyJson(res, jsonResult(camera_.setTrigger(on)));
    }));
    post("/api/soft-trigger", op([this](const httplib::Request&, httplib::Response& res) {
        replyJson(res, jsonResult(camera_.softTrigger()));
    }));
    post("/api/board", op([this](const httplib::Request& req, httplib::Response& res) {
        long long index = 0;
        if (!numberParam(req, "index", 0, 255, index)) return refuse(res, 400, "a board needs its index");
        // The serial as the board list shows it (its text, or 32 hex
        // digits): the board the user picked even if a replug has
        // reordered the list since.
        std::string serial = req.has_param("serial") ? req.get_param_value("serial") : "";
        // An absent or empty serial passes, leaving just the index to choose by. The comparison
        // also turns away bytes above 126 whether char is signed (they are negative, so not above
        // ' ') or unsigned (they are not below 127). Spaces are refused too.
        if (serial.size() > 32 || !std::all_of(serial.begin(), serial.end(), [](char c) { return c > ' ' && c < 127; }))
            return refuse(res, 400, "a board's serial is at most 32 printable characters, as the board list shows it");
        replyJson(res, jsonResult(camera_.selectBoard(static_cast<int>(index), serial)));
    }));
    s.Get("/api/pixel", [this](const httplib::Request& req, httplib::Response& res) {
        long long x = -1, y = -1;
        // Takes the frame held now, which may be newer than the preview a page is showing.
        std::shared_ptr<const FrameCopy> f = camera_.waitFrame(0, 0);
        std::string body;
        // These bounds only reject nonsense with 400; whether the point lies inside this frame is
        // for pixelJson to decide, and a miss is answered with 404.
        if (!numberParam(req, "x", 0, 65535 * 2, x) || !numberParam(req, "y", 0, 65535, y))
            return refuse(res, 400, "a pixel needs x and y");
        if (!f || !pixelJson(*f, x, y, body)) return refuse(res, 404, "no frame holds that pixel");
        replyJson(res, body);
    });
    s.Get("/api/record", [this](const httplib::Request&, httplib::Response& res) {
        replyJson(res, recordJson(camera_.recorder().state()));
    });
    post("/api/record", op([this](const httplib::Request& req, httplib::Response& res) {
        OpResult r;
        bool on = false;
        if (!flagParam(req, "on", on)) return refuse(res, 400, "a recording needs on=1 (start) or on=0 (stop)");
        if (on) {
            // When start() returns false, because one runs already or the directory cannot be
            // made, it has put the reason into r.message, which goes to the page as it is.
            r.ok = camera_.recorder().start(camera_.status().serial, r.message);
        } else {
            // Answered with ok whether or not a recording was running. How it ended is told by GET
            // /api/record.
            camera_.recorder().stop();
            r.ok = true;
            r.message = "recording stopped";
        }
        replyJson(res, jsonResult(r));
    }));
    s.Get("/api/board-record", [this](const httplib::Request&, httplib::Response& res) {
        replyJson(res, boardRecordJson(camera_.status()));
    });
    post("/api/board-record", op([this](const httplib::Request& req, httplib::Response& res) {
        bool on = false;
        if (!flagParam(req, "on", on))
            return refuse(res, 400, "a board recording needs on=1 (start) or on=0 (stop)");
        replyJson(res, jsonResult(camera_.setBoardRecording(on)));
    }));
    post("/api/image", op([this](const httplib::Request& req, httplib::Response& res) {
        long long w = 0, h = 0, b = 0;
        int fmt = 0;
        if (!numberParam(req, "width", 1, 65535, w) || !numberParam(req, "height", 1, 65535, h) ||
            !numberParam(req, "pixel_bytes", 1, 2, b) || !tool::parseFormatName(req.get_param_value("format"), fmt))
            return refuse(res, 400, "an image needs width and height (1..65535), pixel_bytes (1 or 2) and format "
                                    "(raw, rgb, yuv, jpg, mon, raw_d or mon_d)");
        // The casts lose nothing, since the ranges were checked above: at most 65535 for the sizes
        // and 2 for the pixel bytes.
        replyJson(res, jsonResult(camera_.setImage(Uint32(w), Uint32(h), format_mode(fmt), Uint8(b))));
    }));
    post("/api/bayer", op([this](const httplib::Request& req, httplib::Response& res) {
        Bayer b;
        if (!parseBayer(req.get_param_value("order"), b))
            return refuse(res, 400, "order is rggb, grbg, gbrg, bggr or none");
        // Preview and histogram read the filter anew at each request, and the histogram cache has
        // it as a key, so the change shows even on a frame that was already delivered.
        camera_.setBayer(b);
        OpResult r;
        r.ok = true;
        r.message = std::string("colour filter ") + bayerName(b);
        replyJson(res, jsonResult(r));
    }));
}

}  // namespace senvora_view
