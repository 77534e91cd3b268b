#include "app/ui/BackgroundFileManager.hpp"

#include <boost/asio/post.hpp>

#include "MacAmbervaleKit/core/BlockingWork.hpp"

namespace velto {

BackgroundFileManager::BackgroundFileManager(std::shared_ptr<IFileManager> underlying)
    : underlying_(std::move(underlying)) {}

bool BackgroundFileManager::reveal(const std::filesystem::path& item) {
    BlockingWork::post([underlying = underlying_, item] { underlying->reveal(item); });
    return true;
}

}  // namespace velto
