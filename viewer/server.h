// The HTTP side of senvora-view: the page, the preview images, the status
// and the operations, on cpp-httplib. The page pulls each preview image when
// it has drawn the last one, so every browser gets its own rate and size and
// a slow one costs only its own requests.
#ifndef SENVORA_VIEW_SERVER_H
#define SENVORA_VIEW_SERVER_H

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "access.h"
#include "camera_worker.h"
#include "options.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace senvora_view {

class PreviewEncoder;

class ViewServer {
public:
    ViewServer(const Options& opt, CameraWorker& camera);
    ~ViewServer();

    // Binds the address of the options. Returns false (and prints why) when
    // it cannot. Main thread.
    bool bind();
    // Serves until stop(). Main thread.
    void serve();
    // Ends serve(). Any thread.
    void stop();
    // The URL to print, with the token when one is needed.
    std::string url() const;
    const std::string& token() const { return token_; }

private:
    void routes();

    const Options& opt_;
    CameraWorker& camera_;
    std::unique_ptr<httplib::Server> http_;
    std::unique_ptr<PreviewEncoder> previews_;
    std::string token_;
    int port_ = 0;
    ControlHolder holder_;
    // The POST routes by path, for the requests served before routing.
    std::map<std::string, std::function<void(const httplib::Request&, httplib::Response&)>> postRoutes_;

    // The last histogram reply and the frame and filter it is of.
    std::mutex histogramMutex_;
    std::string histogramJson_;
    Uint64 histogramSeq_ = 0;
    Bayer histogramBayer_ = Bayer::None;
};

}  // namespace senvora_view

#endif
