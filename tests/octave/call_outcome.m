% Calls the extension fn with nout requested outputs and the inputs in args.
% message is the text the call ended with, without the "NAME: " that Octave
% puts before an extension's message, or '' when it returned; filled says
% whether an output variable came back.
function [message, filled] = call_outcome(fn, nout, args)
  message = '';
  try
    switch nout
      case 0
        fn(args{:});
      case 1
        r = fn(args{:});
      case 2
        [r, s] = fn(args{:});
      case 3
        [r, s, t] = fn(args{:});
    end
  catch err
    message = regexprep(err.message, ['^' func2str(fn) ': '], '');
  end
  filled = exist('r', 'var') == 1;
end
