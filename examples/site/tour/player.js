// Marks the section named in the address, so a link such as index.html#harbour stands out.
window.addEventListener("load", function () {
  var target = document.getElementById(location.hash.slice(1));
  if (target) target.style.background = "#fff6dd";
});
