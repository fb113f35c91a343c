// Runs as a module script (which a browser loads only with a JavaScript
// content type) and reports what it sees into the page.
const probe = document.getElementById("probe");
const request = new XMLHttpRequest();
request.open("GET", "/ws.config", false);
request.send();
probe.textContent = "script ran; color " + getComputedStyle(probe).color +
    "; ws.config " + request.status + " " + request.responseText;
