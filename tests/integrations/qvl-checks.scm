; Script-Fu helpers for the GIMP load tests: open a document through GIMP's
; own file loading (which picks file-qvl by extension or signature), write
; what GIMP made of it to a text file, and export the composite to PNG.
;
; Report lines, one fact per line; layers from the bottom of the stack up:
;   image <width> <height> <base-type> <layer-count>
;   layer <k>
;   name <text to the end of the line>
;   offsets <x> <y>
;   size <width> <height>
;   opacity <percent>
;   mask <0|1>
;   pixel <x> <y> <channel values>   (layer coordinates, top row 0)
;   maskpixel <x> <y> <value>
; or, when loading fails:
;   error <the error message>

(define (qvl-put port . items)
  (for-each (lambda (item)
              (display (if (number? item) (number->string item) item) port)
              (display " " port))
            items)
  (newline port))

; Calls (thunk) and returns (ok . result), or (error . message) when a
; procedure fails, so one failed load does not end the batch.
(define (qvl-guard thunk)
  (call/cc
    (lambda (k)
      (let ((saved *error-hook*))
        (set! *error-hook*
              (lambda args
                (set! *error-hook* saved)
                (k (cons 'error (if (pair? args) (car args) "")))))
        (let ((result (thunk)))
          (set! *error-hook* saved)
          (cons 'ok result))))))

(define (qvl-probe-points w h)
  (list (list 0 0) (list (- w 1) 0) (list 0 (- h 1)) (list (- w 1) (- h 1))
        (list (quotient w 2) (quotient h 2))))

(define (qvl-put-pixels port tag drawable w h)
  (for-each (lambda (p)
              (let* ((x (car p)) (y (cadr p))
                     (got (gimp-drawable-get-pixel drawable x y))
                     (n (car got)) (v (cadr got)))
                (display tag port) (display " " port)
                (display x port) (display " " port) (display y port)
                (let loop ((i 0))
                  (if (< i n)
                      (begin (display " " port) (display (vector-ref v i) port) (loop (+ i 1)))))
                (newline port)))
            (qvl-probe-points w h)))

(define (qvl-put-layer port k layer)
  (let* ((offsets (gimp-drawable-offsets layer))
         (w (car (gimp-drawable-width layer)))
         (h (car (gimp-drawable-height layer)))
         (mask (car (gimp-layer-get-mask layer))))
    (qvl-put port "layer" k)
    (display "name " port) (display (car (gimp-item-get-name layer)) port) (newline port)
    (qvl-put port "offsets" (car offsets) (cadr offsets))
    (qvl-put port "size" w h)
    (qvl-put port "opacity" (car (gimp-layer-get-opacity layer)))
    (qvl-put port "mask" (if (= mask -1) 0 1))
    (qvl-put-pixels port "pixel" layer w h)
    (if (not (= mask -1)) (qvl-put-pixels port "maskpixel" mask w h))))

; Loads `in` in `run-mode` (RUN-INTERACTIVE shows progress, as opening from
; the menu does), reports to `report` and exports the visible composite,
; clipped to the canvas and with its transparency, to `png`.
(define (qvl-dump run-mode in report png)
  (let ((port (open-output-file report))
        (loaded (qvl-guard (lambda () (gimp-file-load run-mode in in)))))
    (if (eq? (car loaded) 'error)
        (begin (display "error " port) (display (cdr loaded) port) (newline port))
        (let* ((img (cadr loaded))
               (stack (gimp-image-get-layers img))
               (n (car stack))
               (ids (cadr stack)))
          (qvl-put port "image" (car (gimp-image-width img)) (car (gimp-image-height img))
                   (car (gimp-image-base-type img)) n)
          ; gimp-image-get-layers lists the top layer first.
          (let loop ((k 0))
            (if (< k n)
                (begin (qvl-put-layer port k (vector-ref ids (- n 1 k))) (loop (+ k 1)))))
          (let ((visible (car (gimp-layer-new-from-visible img img "composite"))))
            (gimp-image-insert-layer img visible 0 0)
            (file-png-save2 RUN-NONINTERACTIVE img visible png png 0 9 0 0 0 0 0 0 0))
          (gimp-image-delete img)))
    (close-output-port port)))
