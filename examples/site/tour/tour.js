// Starts the panorama viewer with the scenes of tour.json. The viewer is kept in
// window.tourViewer so that the page (and its tests) can ask whether the panorama is loaded.
(function () {
  var message = document.getElementById("message");
  fetch("tour.json")
    .then(function (response) {
      if (!response.ok) throw new Error("tour.json: " + response.status);
      return response.json();
    })
    .then(function (config) {
      window.tourViewer = pannellum.viewer("panorama", config);
      window.tourViewer.on("error", function (text) {
        message.textContent = text;
      });
    })
    .catch(function (error) {
      message.textContent = String(error);
    });
})();
