// Collection run: the machine's root folders and the default folders of a run.
#include "LogBundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "OutputFiles.h"
#include "Platform/Folders/Folders.h"
#include "Platform/Reasons/Reasons.h"
#include "Platform/SystemLog/SystemLog.h"

namespace Vellicor {
namespace {

using FolderLookup = bool (*)(char* out, size_t size);

// The folder a lookup gives, "" when it gives none.
std::string Lookup(FolderLookup lookup)
{
    char buffer[1024];
    return lookup(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

// The work folder inside an application-support folder, "" when its path does not fit.
std::string WorkFolderIn(const std::string& support)
{
    char buffer[1024];
    return Platform::Folders::GetWorkFolderIn(support.c_str(), buffer, sizeof buffer)
               ? std::string(buffer)
               : std::string();
}

} // namespace

void LogBundle::SetRootFolders()
{
    m_sharedRoot = Lookup(Platform::Folders::GetSharedDataFolder);
    m_applicationsRoot = Lookup(Platform::Folders::GetApplicationsFolder);
    m_appSupportRoot = Lookup(Platform::Folders::GetApplicationSupportFolder);
    // The work folder lies in the application-support folder just made; only when that failed is
    // it asked for (and the folder tried) again.
    m_workFolder = m_appSupportRoot.empty() ? Lookup(Platform::Folders::GetWorkFolder)
                                            : WorkFolderIn(m_appSupportRoot);
    if (m_workFolder.empty()) {
        m_reporter->SendFormat(Warning,
                               "No work folder: the user's application-support folder is not "
                               "available (%s)",
                               Platform::Reasons::About(nullptr).c_str());
    } else if (!Platform::Folders::MakeUserFolder(m_workFolder.c_str())) {
        // Nothing is written into a folder that is not the user's own (or through a link).
        Platform::SystemLog::Write("Failed to createDirectoryAtURL");
        m_reporter->SendFormat(Warning, "Failed to create the work folder %s: %s",
                               m_workFolder.c_str(),
                               Platform::Reasons::About(m_workFolder.c_str()).c_str());
        m_workFolder.clear();
    }
    if (!m_workFolder.empty() && m_runFolder.empty())
        MakeRunFolder();
    m_logsRoot = Lookup(Platform::Folders::GetLogFolder);
}

void LogBundle::MakeRunFolder()
{
    std::string folder;
    if (!OutputFiles::CreateUniqueFolder(JoinRunPath(m_workFolder, "run-"), &folder)) {
        m_reporter->SendFormat(Warning, "Failed to create a folder of the run's own in %s: %s",
                               m_workFolder.c_str(), strerror(errno));
        return;
    }
    // Root working in the home of another user gives the folder to the work folder's user, as
    // the work folder itself was given.
    struct stat work;
    if (geteuid() == 0 && lstat(m_workFolder.c_str(), &work) == 0 && work.st_uid != 0 &&
        chown(folder.c_str(), work.st_uid, static_cast<gid_t>(-1)) != 0) {
        const int error = errno;
        rmdir(folder.c_str());
        m_reporter->SendFormat(Warning, "Failed to give the folder %s to its user: %s",
                               folder.c_str(), strerror(error));
        return;
    }
    m_runFolder = folder;
    // The folder's slot first: an interruption removes the files, then the folder.
    m_trackSlots.push_back(OutputFiles::TrackFolder(m_runFolder));
    for (const char* name : kWorkFiles)
        m_trackSlots.push_back(OutputFiles::Track(WorkFile(name)));
}

bool LogBundle::AddDefaultFolders()
{
    // A root that is not known has no folders to search; its entries count as queued.
    auto queue = [this](const std::string& root, const char* name) {
        return root.empty() || QueuePath(JoinRunPath(root, name));
    };

    if (!queue(m_sharedRoot, "Orvanto") || !queue(m_applicationsRoot, "Astravex II") ||
        !queue(m_applicationsRoot, "Varnhold Realms") || !queue(m_applicationsRoot, "Morthane III"))
        return false;

    bool all = queue(m_appSupportRoot, "Orvanto");
    all = queue(m_appSupportRoot, "Kestrave") && all;
    all = queue(m_appSupportRoot, "Kestrave/System Survey") && all;
    all = queue(m_logsRoot, "Unity") && all;
    return all;
}

} // namespace Vellicor
