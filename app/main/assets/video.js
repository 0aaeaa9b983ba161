// Draws the call's video canvases: every canvas[data-video-key] polls /zirk-video/ for the newest I420 frame of its
// key, at most one request in flight per canvas and at most one per animation frame, and shows it through WebGL.
(function (root) {
  "use strict";

  var HEADER_BYTES = 12;

  // A reply body is a 12-byte header (width, height, low 32 bits of the sequence number, little-endian) followed by
  // the Y plane and the half-size U and V planes without row padding. Anything else is not a frame.
  function parseFrame(buffer) {
    if (!(buffer instanceof ArrayBuffer) || buffer.byteLength <= HEADER_BYTES) return null;
    var view = new DataView(buffer);
    var width = view.getUint32(0, true);
    var height = view.getUint32(4, true);
    var seq = view.getUint32(8, true);
    if (width === 0 || height === 0) return null;
    var cw = (width + 1) >>> 1;
    var ch = (height + 1) >>> 1;
    var ySize = width * height;
    var cSize = cw * ch;
    if (buffer.byteLength !== HEADER_BYTES + ySize + 2 * cSize) return null;
    return {
      width: width,
      height: height,
      seq: seq,
      cw: cw,
      ch: ch,
      y: new Uint8Array(buffer, HEADER_BYTES, ySize),
      u: new Uint8Array(buffer, HEADER_BYTES + ySize, cSize),
      v: new Uint8Array(buffer, HEADER_BYTES + ySize + cSize, cSize),
    };
  }

  function frameUrl(key, seq) {
    return "/zirk-video/" + encodeURIComponent(key) + "?s=" + seq;
  }

  var VERTEX_SHADER =
    "attribute vec2 p;varying vec2 t;" +
    "void main(){gl_Position=vec4(p,0.0,1.0);t=vec2((p.x+1.0)*0.5,(1.0-p.y)*0.5);}";
  // Limited-range BT.601.
  var FRAGMENT_SHADER =
    "precision mediump float;varying vec2 t;uniform sampler2D ty;uniform sampler2D tu;uniform sampler2D tv;" +
    "void main(){float y=1.164*(texture2D(ty,t).r-0.0625);float u=texture2D(tu,t).r-0.5;" +
    "float v=texture2D(tv,t).r-0.5;gl_FragColor=vec4(y+1.596*v,y-0.392*u-0.813*v,y+2.017*u,1.0);}";

  function setup(canvas) {
    var gl = canvas.getContext("webgl", { antialias: false, alpha: false });
    if (!gl) return null;
    var program = gl.createProgram();
    [
      [gl.VERTEX_SHADER, VERTEX_SHADER],
      [gl.FRAGMENT_SHADER, FRAGMENT_SHADER],
    ].forEach(function (s) {
      var shader = gl.createShader(s[0]);
      gl.shaderSource(shader, s[1]);
      gl.compileShader(shader);
      gl.attachShader(program, shader);
    });
    gl.linkProgram(program);
    gl.useProgram(program);
    gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW);
    var p = gl.getAttribLocation(program, "p");
    gl.enableVertexAttribArray(p);
    gl.vertexAttribPointer(p, 2, gl.FLOAT, false, 0, 0);
    var tex = ["ty", "tu", "tv"].map(function (name, i) {
      var texture = gl.createTexture();
      gl.activeTexture(gl.TEXTURE0 + i);
      gl.bindTexture(gl.TEXTURE_2D, texture);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
      gl.uniform1i(gl.getUniformLocation(program, name), i);
      return texture;
    });
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    return { gl: gl, tex: tex, seq: 0, busy: false };
  }

  function draw(canvas, state, buffer) {
    var frame = parseFrame(buffer);
    if (!frame) return;
    // Taken before drawing, so a frame that fails to draw is not asked for again.
    state.seq = frame.seq;
    var gl = state.gl;
    if (canvas.width !== frame.width || canvas.height !== frame.height) {
      canvas.width = frame.width;
      canvas.height = frame.height;
    }
    gl.viewport(0, 0, frame.width, frame.height);
    [
      [frame.y, frame.width, frame.height],
      [frame.u, frame.cw, frame.ch],
      [frame.v, frame.cw, frame.ch],
    ].forEach(function (plane, i) {
      gl.activeTexture(gl.TEXTURE0 + i);
      gl.bindTexture(gl.TEXTURE_2D, state.tex[i]);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.LUMINANCE, plane[1], plane[2], 0, gl.LUMINANCE, gl.UNSIGNED_BYTE, plane[0]);
    });
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    canvas.classList.add("live");
  }

  // One poll over the canvases; env supplies the page (canvases, fetch) and the drawing (setup, draw).
  function createTick(env) {
    var states = new WeakMap();
    return function tick() {
      var canvases = env.canvases();
      for (var i = 0; i < canvases.length; i++) {
        var canvas = canvases[i];
        var state = states.get(canvas);
        if (!state) {
          try {
            state = env.setup(canvas);
          } catch (e) {
            state = null;
          }
          if (!state) continue;
          states.set(canvas, state);
        }
        if (state.busy) continue;
        request(env, canvas, state);
      }
    };
  }

  function request(env, canvas, state) {
    state.busy = true;
    var url = frameUrl(canvas.getAttribute("data-video-key") || "", state.seq);
    Promise.resolve()
      .then(function () {
        return env.fetch(url, { method: "GET", cache: "no-store" });
      })
      .then(function (response) {
        if (response.status !== 200) return;
        return response.arrayBuffer().then(function (buffer) {
          if (buffer.byteLength > HEADER_BYTES) env.draw(canvas, state, buffer);
        });
      })
      .catch(function () {})
      .then(function () {
        state.busy = false;
      });
  }

  function install(win) {
    if (win.__zirkVideo) return;
    win.__zirkVideo = true;
    var tick = createTick({
      canvases: function () {
        return win.document.querySelectorAll("canvas[data-video-key]");
      },
      fetch: function (url, init) {
        return win.fetch(url, init);
      },
      setup: setup,
      draw: draw,
    });
    function frame() {
      try {
        tick();
      } finally {
        win.requestAnimationFrame(frame);
      }
    }
    win.requestAnimationFrame(frame);
  }

  var api = { parseFrame: parseFrame, frameUrl: frameUrl, draw: draw, createTick: createTick, install: install };
  if (typeof module === "object" && module.exports) {
    module.exports = api;
  } else {
    install(root);
  }
})(this);
