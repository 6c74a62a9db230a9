// The write-capable WebDAV subset: PUT (with folder creation, 100-continue and a start
// offset) and the PROPFIND multistatus document. A PUT writes into a hidden temporary file in
// the target's folder and renames it over the target only once the whole body has arrived, so
// a failed upload never damages the file it would have replaced.
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <string>

#include "server/content/content.h"
#include "server/content/page_writer.h"
#include "server/http/http.h"

constexpr int kTemporaryPathSize = kPathSize + 64;

static const char kContinueLine[] = "HTTP/1.1 100 Continue\r\n\r\n";
static const char kPropfindHeaders[] =
    "Connection: close\r\nContent-Type: text/xml; charset=utf-8\r\n";
static const char kPropfindStart[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d='DAV:'>\n";
static const char kPropfindEnd[] = "</d:multistatus>\n";
static const char kPropfindResponse[] =
    "<d:response><d:href>%s</d:href><d:propstat><d:prop><d:resourcetype>%s</d:resourcetype>"
    "<d:getcontentlength>%" PRId64
    "</d:getcontentlength><d:getlastmodified>%s</d:getlastmodified></d:prop><d:status>HTTP/1.1 "
    "200 OK</d:status></d:propstat></d:response>\n";

// ---- folders ----

FolderResult create_parent_folders(Connection* connection, const char* path, int* error) {
  FolderResult result = FolderResult::ready;
  *error = 0;
  if (std::strlen(path) < 3) return result;
  for (const char* slash = std::strchr(path + 2, '/'); slash != nullptr;
       slash = std::strchr(slash + 1, '/')) {
    size_t prefix_length = static_cast<size_t>(slash - path);
    if (prefix_length >= static_cast<size_t>(kPathSize)) {
      *error = ENAMETOOLONG;
      return FolderResult::failed;
    }
    char prefix[kPathSize];
    std::memcpy(prefix, path, prefix_length);
    prefix[prefix_length] = '\0';
    FileInfo info = {};
    int made_error = 0;
    if (!stat_path(connection_files(connection), prefix, &info) &&
        (made_error = make_directory(prefix)) != 0) {
      // Another upload may have made the same folder a moment ago.
      FileInfo again = {};
      if (!stat_path(connection_files(connection), prefix, &again) || !again.is_directory) {
        *error = made_error;
        return FolderResult::failed;
      }
    }
    if (slash[1] == '\0') result = FolderResult::target_is_folder;
  }
  return result;
}

// ---- the request body ----

// A chunked body: the bytes that came with the head first, then the socket, each piece decoded
// in place and written as it arrives.
static bool copy_chunked_body(Connection* connection, FILE* output) {
  ChunkedDecoder decoder;
  char* pending = connection->buffer + connection->head_length;
  int pending_length = connection->buffered_length - connection->head_length;
  char block[kTransferBlockSize];
  bool failed = false;
  while (!failed && !chunked_done(&decoder) && !chunked_malformed(&decoder)) {
    char* data = pending;
    int count = pending_length;
    if (pending_length > 0) {
      pending_length = 0;
    } else {
      data = block;
      count = receive_bytes(connection, block, sizeof block);
      if (connection->server->stop_state != 0 || count <= 0) {
        failed = true;
        break;
      }
    }
    int used = 0;
    int decoded = decode_chunked(&decoder, data, count, &used);
    if (decoded > 0 && push_bytes(output, kInvalidSocket, nullptr, data, decoded) != decoded)
      failed = true;
    connection->body_consumed += decoded;
  }
  if (fflush(output) != 0 || ferror(output)) failed = true;
  if (chunked_malformed(&decoder)) {
    send_error_response(connection, 400, "Bad Request", "%s", "Invalid chunked body");
    return false;
  }
  if (failed) send_error_response(connection, 577, "Internal Server Error", "%s", "");
  return !failed;
}

bool copy_body_to_file(Connection* connection, FILE* output) {
  if (connection->body_length == -1 && !connection->chunked_body) {
    send_error_response(connection, 411, "Length Required", "%s", "");
    return false;
  }
  const char* expect = find_header(&connection->request, "Expect");
  if (expect != nullptr) {
    if (compare_ignore_case(expect, "100-continue") != 0) {
      send_error_response(connection, 417, "Expectation Failed", "%s", "");
      return false;
    }
    print_to_connection(connection, "%s", kContinueLine);
  }
  if (connection->chunked_body) return copy_chunked_body(connection, output);

  bool failed = false;
  int64_t buffered = static_cast<int64_t>(connection->buffered_length) - connection->head_length -
                     connection->body_consumed;
  if (buffered > 0) {
    int64_t wanted = connection->body_length - connection->body_consumed;
    int64_t count = buffered < wanted ? buffered : wanted;
    if (count > 0) {
      const char* start = connection->buffer + connection->head_length + connection->body_consumed;
      if (push_bytes(output, kInvalidSocket, nullptr, start, count) != count) failed = true;
      connection->body_consumed += count;
    }
  }

  char block[kTransferBlockSize];
  while (!failed && connection->body_consumed < connection->body_length) {
    int64_t remaining = connection->body_length - connection->body_consumed;
    int wanted = remaining < kTransferBlockSize ? static_cast<int>(remaining) : kTransferBlockSize;
    int received = receive_bytes(connection, block, wanted);
    if (connection->server->stop_state != 0 || received <= 0) {
      failed = true;
      break;
    }
    if (push_bytes(output, kInvalidSocket, nullptr, block, received) < received) {
      failed = true;
      break;
    }
    connection->body_consumed += received;
  }
  // Buffered bytes that never reach the disk are a failed write as well.
  if (fflush(output) != 0 || ferror(output)) failed = true;

  bool complete = !failed && connection->body_consumed == connection->body_length;
  if (!complete) send_error_response(connection, 577, "Internal Server Error", "%s", "");
  return complete;
}

// ---- PUT ----

// The hidden file that receives the body, in the target's own folder so that the final rename
// replaces the target in one step.
struct UploadFile {
  FILE* stream = nullptr;
  char path[kTemporaryPathSize] = "";
  ~UploadFile() {
    if (stream != nullptr) fclose(stream);
    if (path[0] != '\0') remove_native_file(path);
  }
};

// 0 when the hidden file is open, else the system's error code.
static int create_upload_file(const char* target, UploadFile* upload) {
  return create_hidden_sibling(target, upload->path, sizeof upload->path, &upload->stream);
}

// Writes the first `offset` bytes of the existing target (zeros where it is shorter) so that
// the body lands at `offset` of a file that keeps what lay before it.
static bool copy_existing_prefix(const char* target, FILE* output, int64_t offset) {
  FILE* existing = open_native_stream(target, "rb");
  int64_t copied = 0;
  if (existing != nullptr) {
    char block[kTransferBlockSize];
    while (copied < offset) {
      int64_t remaining = offset - copied;
      size_t wanted = remaining < kTransferBlockSize ? static_cast<size_t>(remaining)
                                                     : static_cast<size_t>(kTransferBlockSize);
      size_t got = fread(block, 1, wanted, existing);
      if (got == 0) break;
      if (fwrite(block, 1, got, output) != got) {
        fclose(existing);
        return false;
      }
      copied += static_cast<int64_t>(got);
    }
    bool read_failed = ferror(existing) != 0;
    fclose(existing);
    if (read_failed) return false;
  }
  return seek_stream(output, offset) == 0;
}

static void answer_put(Connection* connection, int status) {
  send_closing_head(connection, status, "OK", "%s", "");
}

void store_uploaded_file(Connection* connection, const char* path) {
  // The answer has no Content-Length, and the body may be left unread on a failure: this
  // connection carries no further request.
  connection->close_requested = 1;

  FileInfo info = {};
  int status = stat_path(connection_files(connection), path, &info) ? 200 : 201;
  int error = 0;
  FolderResult folders = create_parent_folders(connection, path, &error);
  if (folders == FolderResult::target_is_folder) {
    answer_put(connection, status);
    return;
  }
  if (folders == FolderResult::failed) {
    send_error_response(connection, 500, "Internal Server Error", "put_dir(%s): %s", path,
                        strerror(error));
    return;
  }

  char target[kPathSize];
  to_native_path(path, target);
  UploadFile upload;
  error = info.is_directory   ? EISDIR
          : target[0] == '\0' ? ENOENT
                              : create_upload_file(target, &upload);
  if (error != 0) {
    send_error_response(connection, 500, "Internal Server Error", "fopen(%s): %s", path,
                        strerror(error));
    return;
  }

  int64_t first = 0;
  int64_t last = 0;
  const char* content_range = find_header(&connection->request, "Content-Range");
  if (scan_byte_range(content_range, &first, &last) >= 1) {
    // The body lands at `first`: its end must be a file position, whatever the client sent.
    int64_t length = connection->body_length > 0 ? connection->body_length : 0;
    if (first > INT64_MAX - length) {
      send_error_response(connection, 400, "Bad Request", "Invalid Content-Range: [%s]",
                          content_range);
      return;
    }
    status = 206;
    if (first > 0 && !copy_existing_prefix(target, upload.stream, first)) {
      send_error_response(connection, 500, "Internal Server Error", "fopen(%s): %s", path,
                          strerror(errno));
      return;
    }
  }

  if (!copy_body_to_file(connection, upload.stream)) return;
  int closed = fclose(upload.stream);
  upload.stream = nullptr;
  error = closed != 0 ? errno : replace_file(upload.path, target);
  if (error != 0) {
    send_error_response(connection, 500, "Internal Server Error", "rename(%s): %s", path,
                        strerror(error));
    return;
  }
  upload.path[0] = '\0';  // it is the target now
  answer_put(connection, status);
}

// ---- PROPFIND ----

static void write_propfind_response(PageWriter* page, const char* href_path, const FileInfo* info) {
  std::string href;
  append_escaped(&href, href_path, EscapeMode::link_path);
  char modified[kDateBufferSize];
  format_http_date(modified, info->modification_time);
  page_print(page, kPropfindResponse, escaped(href.c_str(), EscapeMode::markup).c_str(),
             info->is_directory ? "<d:collection/>" : "", info->size, modified);
}

static void write_entry_response(PageWriter* page, const DirEntry* entry) {
  std::string path = entry->connection->request.uri;
  path += entry->name;
  write_propfind_response(page, path.c_str(), &entry->info);
}

static void propfind_visitor(const DirEntry* entry, void* page) {
  write_entry_response(static_cast<PageWriter*>(page), entry);
}

void answer_propfind(Connection* connection, const char* path, const FileInfo* info) {
  const char* depth = find_header(&connection->request, "Depth");
  send_closing_head(connection, 207, "Multi-Status", "%s", kPropfindHeaders);

  PageWriter page(connection);
  page_write(&page, kPropfindStart, sizeof kPropfindStart - 1);
  write_propfind_response(&page, connection->request.uri, info);
  if (info->is_directory && connection->server->settings.directory_listing &&
      (depth == nullptr || std::strcmp(depth, "0") != 0)) {
    // One level only, also for "infinity".
    list_folder_entries(connection, path, propfind_visitor, &page);
  }
  page_write(&page, kPropfindEnd, sizeof kPropfindEnd - 1);
  page_flush(&page);
}
